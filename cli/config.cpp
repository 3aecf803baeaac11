#include "cli/config.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <vector>

#include "base/fileutil.h"
#include "base/json.h"

namespace quorvel::cli {

namespace {

Result<> fromJson(const Json& j, ClientConfig& c) {
  QV_TRY(json::read(j, "server_url", c.ServerURL));
  QV_TRY(json::read(j, "token", c.Token));
  QV_TRY(json::read(j, "email", c.Email));
  QV_TRY(json::read(j, "user_id", c.UserID));
  QV_TRY(json::read(j, "sync_dir", c.SyncDir));
  return {};
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk since the process began.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

bool sameExecutable(pid_t pid) {
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  struct stat theirs, ours;
  if (::stat(exe.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
    return true;
  }
  // A daemon started before the program was reinstalled runs the old file.
  const std::string target = readLink(exe);
  return !target.empty() && target == readLink("/proc/self/exe");
}

std::vector<std::string> commandLine(pid_t pid) {
  std::vector<std::string> args;
  auto text = readFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A recorded id may have been reused by an unrelated process after a crash or
// a reboot; only this program running "start" counts as the daemon.
bool isOurDaemon(pid_t pid) {
  if (!sameExecutable(pid)) return false;
  auto args = commandLine(pid);
  return args.size() >= 2 && args[1] == "start";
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
  OrderedJson j;
  j["server_url"] = c.ServerURL;
  j["token"] = c.Token;
  j["email"] = c.Email;
  j["user_id"] = c.UserID;
  j["sync_dir"] = c.SyncDir;
  return json::dumpIndented(j);
}

Result<ClientConfig> decodeConfig(std::string_view text) {
  Json j = QV_TRY(json::parse(text));
  if (!j.is_object() && !j.is_null()) return fail(json::typeError(j, "config object"));
  ClientConfig c = defaultConfig();
  QV_TRY(fromJson(j, c));
  return c;
}

Result<ClientConfig> LoadConfig() {
  auto text = readFile(configPath());
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return defaultConfig();
    return fail(text.error());
  }
  return decodeConfig(*text);
}

Result<> SaveConfig(const ClientConfig& config) {
  QV_TRY(makeDirs(configDir(), 0700));
  return writeFileAtomic(configPath(), encodeConfig(config),
                         {.tempPrefix = ".config-",
                          .tempSuffix = ".tmp",
                          .newFileMode = 0600,
                          .keepExistingMode = true});
}

Result<> writePID(pid_t pid) {
  QV_TRY(makeDirs(configDir(), 0755));
  return writeFile(pidFilePath(), fmt::to_string(pid), 0644);
}

void removePID() {
  ::unlink(pidFilePath().c_str());
}

std::optional<pid_t> isDaemonRunning() {
  auto text = readFile(pidFilePath());
  if (!text) return std::nullopt;
  long long id = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // Signed decimal, the whole content and nothing else.
  const char* digits = (first != last && *first == '+') ? first + 1 : first;
  auto [end, ec] = std::from_chars(digits, last, id);
  if (ec != std::errc() || end != last || text->empty()) return std::nullopt;
  if (id <= 0 || id > INT_MAX) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(id);
  if (pid == ::getpid()) return std::nullopt;
  if (::kill(pid, 0) != 0) return std::nullopt;
  if (!isOurDaemon(pid)) return std::nullopt;
  return pid;
}

}  // namespace quorvel::cli
