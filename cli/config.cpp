/*
 * Turns the JSON configuration under the home directory into a ClientConfig and back, and checks
 * what it says before use. Loading reads the text and decodes it over the defaults; saving encodes
 * it and writes it with modes that keep it to the user. Byte rates have their own text form, read
 * and written by a pair of functions that must agree. Version limits and the sync directory are
 * checked apart from decoding, so a loaded configuration may still hold values those checks
 * refuse. The pid file lives in the same directory, but whether a daemon runs is asked of its
 * lock.
 */
#include "cli/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/fileutil.h"
#include "base/json.h"
#include "cli/daemon_lock.h"

namespace quorvel::cli {

namespace {

// A rate key: missing or null for none, else a text parseByteRate reads or
// a whole number of bytes per second.
Result<> readRate(const Json& j, std::string_view key, std::optional<int64_t>& out) {
  const auto v = j.find(key);
  if (v == j.end() || v->is_null()) return {};
  // A JSON number goes through the text parser too, so it meets the same limits: 500 is refused as
  // below 1024, and -5 because it does not begin with a digit. A fraction such as 2048.5 is
  // neither integer nor string and ends as a type error.
  if (v->is_number_integer()) {
    out = QV_TRY_WRAP(parseByteRate(fmt::to_string(v->get<int64_t>())), "json: field \"{}\"", key);
    return {};
  }
  if (!v->is_string()) return fail(wrapf(json::typeError(*v, "string"), "json: field \"{}\"", key));
  out = QV_TRY_WRAP(parseByteRate(v->get<std::string>()), "json: field \"{}\"", key);
  return {};
}

// Stops at the first field that fails and leaves c partly filled; decodeConfig then returns the
// error and drops c. The keys must match those encodeConfig writes.
Result<> fromJson(const Json& j, ClientConfig& c) {
  QV_TRY(json::read(j, "server_url", c.ServerURL));
  QV_TRY(json::read(j, "token", c.Token));
  QV_TRY(json::read(j, "email", c.Email));
  QV_TRY(json::read(j, "user_id", c.UserID));
  QV_TRY(json::read(j, "sync_dir", c.SyncDir));
  QV_TRY(json::read(j, "ca_file", c.CaFile));
  QV_TRY(json::read(j, "versions_max_age_days", c.VersionsMaxAgeDays));
  QV_TRY(json::read(j, "versions_max_bytes", c.VersionsMaxBytes));
  QV_TRY(readRate(j, "max_upload_rate", c.MaxUploadRate));
  QV_TRY(readRate(j, "max_download_rate", c.MaxDownloadRate));
  return {};
}

// The decoder's error as the user reads it: which file, where in it, what is
// wrong and what to do. The decoder's text "json: [json.exception...] parse
// error at line L, column C: <what>" or "json: field \"k\": json: <what>"
// loses its prefixes.
Error damagedConfigError(const std::string& path, const Error& decodeError) {
  std::string detail = decodeError.message();
  std::string where;
  static const std::regex kAt(R"(parse error at (line \d+, column \d+): (.*))");
  std::smatch m;
  if (std::regex_search(detail, m, kAt)) {
    where = fmt::format(" at {}", m.str(1));
    // The match refers into detail, so the position has to be taken out before this assignment
    // replaces the text.
    detail = m.str(2);
  } else {
    // Removes each "json: ", so `json: field "k": json: <what>` becomes `field "k": <what>`.
    for (size_t at; (at = detail.find("json: ")) != std::string::npos;) detail.erase(at, 6);
  }
  return Error(fmt::format("the configuration file {} is damaged{}: {}. Correct it, or remove it "
                           "and log in again with 'quorvel login'",
                           path, where, detail),
               make_error_code(Errc::damaged));
}

}  // namespace

ClientConfig defaultConfig() {
  ClientConfig c;
  c.ServerURL = kDefaultServerURL;
  c.SyncDir = joinPath(homeDir(), "Quorvel");
  return c;
}

std::string configDir() {
  return joinPath(homeDir(), ".quorvel");
}
std::string configPath() {
  return joinPath(configDir(), "config.json");
}
std::string pidFilePath() {
  return joinPath(configDir(), "daemon.pid");
}

std::string encodeConfig(const ClientConfig& c) {
  // The ordered type keeps insertion order, so the assignments below set the order of keys in the
  // file.
  OrderedJson j;
  j["server_url"] = c.ServerURL;
  j["token"] = c.Token;
  j["email"] = c.Email;
  j["user_id"] = c.UserID;
  j["sync_dir"] = c.SyncDir;
  if (!c.CaFile.empty()) j["ca_file"] = c.CaFile;
  // Written only when set, so that a file without them reads as before.
  if (c.VersionsMaxAgeDays) j["versions_max_age_days"] = *c.VersionsMaxAgeDays;
  if (c.VersionsMaxBytes) j["versions_max_bytes"] = *c.VersionsMaxBytes;
  // Written as text, 2097152 as "2M", which readRate takes through its string branch.
  if (c.MaxUploadRate) j["max_upload_rate"] = formatByteRate(*c.MaxUploadRate);
  if (c.MaxDownloadRate) j["max_download_rate"] = formatByteRate(*c.MaxDownloadRate);
  return json::dumpIndented(j);
}

Result<int64_t> parseByteRate(std::string_view text) {
  const Error badForm(
      "a rate is a whole number of bytes per second with an optional K, M or G "
      "(such as 500K or 2M)");
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return fail(badForm);
  int shift = 0;
  // Exactly one character follows the digits, so it must be a unit; "500KB" has two and is refused
  // further down.
  if (digits + 1 == text.size()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return fail(badForm);
    }
  } else if (digits != text.size()) {
    return fail(badForm);
  }
  // Rates past 2^50 bytes per second (a petabyte) mean no limit in practice
  // and keep the bucket's arithmetic far from overflow.
  constexpr int64_t kMaxRate = int64_t{1} << 50;
  int64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value is at most 2^50 before the next multiplication and
    // int64_t cannot overflow, however many digits are given.
    if (value > kMaxRate) return fail(errorf("{} is too large", text));
  }
  // The limit is shifted down instead of value up, so the test itself cannot overflow: 1048576G is
  // exactly 2^50 and passes, 1048577G fails.
  if (value > (kMaxRate >> shift)) return fail(errorf("{} is too large", text));
  value <<= shift;
  // Zero fails here as well, so "0" cannot stand for no limit.
  if (value < 1024)
    return fail(
        Error("a rate must be at least 1K (1024 bytes per second); unset the key for no limit"));
  return value;
}

std::string formatByteRate(int64_t bytesPerSecond) {
  // The largest unit that divides exactly wins, so nothing is rounded: 1572864 gives "1536K",
  // while 1536 fits no unit and stays plain digits.
  for (auto [shift, suffix] : {std::pair{30, 'G'}, std::pair{20, 'M'}, std::pair{10, 'K'}}) {
    const int64_t unit = int64_t{1} << shift;
    if (bytesPerSecond % unit == 0) return fmt::format("{}{}", bytesPerSecond / unit, suffix);
  }
  return fmt::to_string(bytesPerSecond);
}

Result<ClientConfig> decodeConfig(std::string_view text) {
  Json j = QV_TRY(json::parse(text));
  // A bare JSON null passes like an object; an array, a number or a string is a type error.
  if (!j.is_object() && !j.is_null()) return fail(json::typeError(j, "config object"));
  // The defaults go in first and the fields of the file are read over them.
  ClientConfig c = defaultConfig();
  QV_TRY(fromJson(j, c));
  return c;
}

// A limit that is not set keeps the default of VersionLimits. Zero is allowed for bytes but not
// for days.
Result<VersionLimits> versionLimitsOf(const ClientConfig& config) {
  VersionLimits limits;
  if (config.VersionsMaxAgeDays) {
    if (*config.VersionsMaxAgeDays < 1) {
      return fail(errorf("invalid versions_max_age_days {} in {}: it must be 1 or more",
                         *config.VersionsMaxAgeDays, configPath()));
    }
    limits.maxAge = std::chrono::days(*config.VersionsMaxAgeDays);
  }
  if (config.VersionsMaxBytes) {
    if (*config.VersionsMaxBytes < 0) {
      return fail(errorf("invalid versions_max_bytes {} in {}: it must be 0 or more",
                         *config.VersionsMaxBytes, configPath()));
    }
    limits.maxBytes = *config.VersionsMaxBytes;
  }
  return limits;
}

Result<ClientConfig> LoadConfig() {
  auto text = readFile(configPath());
  if (!text) {
    // Only a missing file means defaults. Another failure, such as a denied read, is returned, so
    // that an existing configuration is not taken for an absent one.
    if (text.error().is(std::errc::no_such_file_or_directory)) return defaultConfig();
    return fail(text.error());
  }
  auto config = decodeConfig(*text);
  if (!config) return fail(damagedConfigError(configPath(), config.error()));
  return config;
}

Result<> SaveConfig(const ClientConfig& config) {
  // The file holds the token: readable by the user alone, whatever modes an
  // earlier version or the user left on it and on its directory.
  const std::string dir = configDir();
  QV_TRY(makeDirs(dir, 0700));
  // Done before the token is written; if the mode cannot be set, nothing is saved.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(Error::fromErrno(fmt::format("chmod {}", dir), errno));
  }
  return writeFileAtomic(configPath(), encodeConfig(config),
                         {.tempPrefix = ".config-",
                          .tempSuffix = ".tmp",
                          .newFileMode = 0600,
                          .keepExistingMode = false});
}

// Looks at the text alone, not at the disk. An empty path and "~/Quorvel" are refused, since
// neither begins with a slash.
Result<> checkSyncDir(const ClientConfig& config) {
  if (config.SyncDir.starts_with('/')) return {};
  return fail(errorf("invalid sync_dir \"{}\" in {}: the sync directory must be an absolute path",
                     config.SyncDir, configPath()));
}

SyncOwner ownerOf(const ClientConfig& config) {
  return {.serverURL = config.ServerURL, .userID = config.UserID, .email = config.Email};
}

Result<> checkSyncDirOwner(const ClientConfig& config) {
  const SyncOwner wanted = ownerOf(config);
  const std::optional<SyncOwner> recorded = QV_TRY(readSyncOwner(config.SyncDir));
  // A directory without a recorded owner is accepted; a record that cannot be read has already
  // failed above.
  if (!recorded || sameOwner(*recorded, wanted)) return {};
  return fail(errorf(
      "the sync directory {0} belongs to {1} on {2}, not to {3} on {4}: choose another sync_dir "
      "in {5}, or move {0} away, then start again",
      config.SyncDir, recorded->account(), recorded->serverURL, wanted.account(),
      normalizeServerURL(wanted.serverURL), configPath()));
}

Result<> writePID(pid_t pid) {
  QV_TRY(makeDirs(configDir(), 0700));
  // Bare digits without a line break: removePID compares the whole content with its own pid, so
  // both must keep this form.
  return writeFile(pidFilePath(), fmt::to_string(pid), 0644);
}

void removePID() {
  // A daemon that ends late must not take away the file of one that runs now.
  auto text = readFile(pidFilePath());
  if (text && *text == fmt::to_string(::getpid())) ::unlink(pidFilePath().c_str());
}

// Answered from the lock, so a pid file left behind does not count as a running daemon.
std::optional<pid_t> isDaemonRunning() {
  return daemonLockHolder();
}

}  // namespace quorvel::cli
