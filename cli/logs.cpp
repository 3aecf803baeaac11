#include "cli/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "cli/command_table.h"
#include "cli/config.h"
#include "cli/log_lines.h"
#include "cli/output.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The earliest time a ZIP entry's date can hold (1980-01-01 00:00 local):
// what an entry without a modification time shows.
time_t zipEpoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Error zipError(zip_t* archive) {
  return Error(zip_error_strerror(zip_get_error(archive)));
}

// A ZIP archive without entries: only the end of central directory record.
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The configuration entry carries no time of its own.
void addConfigEntry(zip_t* archive, const std::string& text) {
  zip_source_t* src = zip_source_buffer(archive, text.data(), text.size(), 0);
  if (src == nullptr) return;
  const zip_int64_t idx = zip_file_add(archive, "config.json", src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return;
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  (void)zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
  (void)zip_file_set_mtime(archive, i, zipEpoch(), 0);
}

}  // namespace

std::optional<long long> parseCount(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  long long value = 0;
  bool clamped = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    if (value < (LLONG_MIN + digit) / 10) {
      clamped = true;
      value = LLONG_MIN;
    } else if (!clamped) {
      value = value * 10 - digit;
    }
  }
  if (negative) return value;
  return value == LLONG_MIN ? LLONG_MAX : -value;
}

LogsOptions parseLogsArgs(const Args& args) {
  LogsOptions o;
  for (const GivenOption& given : parseCommandArgs(*findCommand("logs"), args).options) {
    const std::string_view name = given.option->name;
    if (name == "--lines") {
      if (auto count = parseCount(given.value)) o.lines = *count;
    } else if (name == "--follow") {
      o.follow = true;
    } else if (name == "--level") {
      o.level = given.value;
    } else if (name == "--export") {
      o.exportArchive = true;
    }
  }
  return o;
}

bool isLogLevelPrefix(std::string_view level) {
  for (std::string_view name : {"debug", "info", "warn", "error"}) {
    if (level.size() <= name.size() &&
        std::equal(level.begin(), level.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

bool matchesLevel(std::string_view line, std::string_view level) {
  if (level.empty()) return true;
  std::string needle = "level=";
  for (char c : level) needle += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return line.find(needle) != std::string_view::npos;
}

Result<> showLogs(long long n, std::string_view level) {
  const std::string path = log::LogFilePath();
  auto opened = openLogFile(path);
  if (!opened) {
    if (opened.error().is(std::errc::no_such_file_or_directory)) {
      printOut("No log file found. Start the sync daemon to generate logs.\n");
      return {};
    }
    return fail(opened.error());
  }
  const int fd = *opened;
  // A negative count means as many lines as its magnitude, as with tail.
  const unsigned long long limit =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::deque<std::string> kept;
  const auto keep = [&](std::string_view line) {
    if (line.size() > kMaxLineLength) return false;
    if (limit > 0 && matchesLevel(line, level)) {
      kept.emplace_back(line);
      if (kept.size() > limit) kept.pop_front();
    }
    return true;
  };

  LineSplitter splitter;
  std::string buf(kReadChunk, '\0');
  bool more = true;
  Result<> result;
  while (more) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno(fmt::format("read {}", path), errno));
      break;
    }
    if (got == 0) {
      if (splitter.pendingSize() > 0) keep(splitter.takeRest());
      break;
    }
    more = splitter.feed(std::string_view(buf.data(), static_cast<size_t>(got)), keep) &&
           splitter.pendingSize() <= kMaxLineLength;
  }
  ::close(fd);
  if (!result) return result;

  std::string out;
  for (const std::string& line : kept) {
    out += line;
    out += '\n';
  }
  printOut(out);
  return {};
}

Result<> addFileToZip(zip_t* archive, const std::string& srcPath, const std::string& zipName) {
  // Non-blocking, so that a FIFO of that name cannot stall the export.
  const int fd = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", srcPath), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("stat {}", srcPath), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno(fmt::format("read {}", srcPath), EISDIR));
    return fail(Error(fmt::format("read {}: not a regular file", srcPath)));
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("open {}", srcPath), err));
  }
  // The length is fixed now: a log file still growing is taken as it was
  // when it was added, ending with a whole record.
  zip_source_t* src = zip_source_filep(archive, file, 0, static_cast<zip_int64_t>(st.st_size));
  if (src == nullptr) {
    std::fclose(file);
    return fail(zipError(archive));
  }
  const zip_int64_t idx = zip_file_add(archive, zipName.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);  // closes the file
    return fail(zipError(archive));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // The extended timestamp keeps the exact time (UTC seconds); the DOS time
  // that every ZIP entry has is local and in two-second steps.
  const auto mtime = static_cast<uint32_t>(st.st_mtime);
  const zip_uint8_t stamp[5] = {
      1, static_cast<zip_uint8_t>(mtime), static_cast<zip_uint8_t>(mtime >> 8),
      static_cast<zip_uint8_t>(mtime >> 16), static_cast<zip_uint8_t>(mtime >> 24)};
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, i, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0 ||
      zip_file_extra_field_set(archive, i, 0x5455, ZIP_EXTRA_FIELD_NEW, stamp, sizeof stamp,
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
    const Error err = zipError(archive);
    (void)zip_delete(archive, i);
    return fail(err);
  }
  return {};
}

std::string shortenToken(std::string_view token) {
  if (token.empty()) return "";
  if (token.size() <= 8) return "...";
  return std::string(token.substr(0, 8)) + "...";
}

Result<> exportLogs(Clock& clock) {
  const std::string name = fmt::format("quorvel-logs-{}.zip", log::fileTimeStamp(clock.now()));
  // Created here so that an unusable working directory is reported before
  // anything else; the archive replaces it and keeps its mode. The archive
  // holds the log and the sync state: readable by the user alone, also when
  // a file of that name was there before.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    const Error err = Error::fromErrno(fmt::format("open {}", name), errno);
    if (fd >= 0) ::close(fd);
    return fail(Error::wrap("create zip", err));
  }
  ::close(fd);
  int zerr = 0;
  zip_t* archive = zip_open(name.c_str(), ZIP_TRUNCATE, &zerr);
  if (archive == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    const Error err(fmt::format("create zip: {}", zip_error_strerror(&e)));
    zip_error_fini(&e);
    ::unlink(name.c_str());
    return fail(err);
  }

  for (const std::string& path : log::AllLogFiles()) {
    auto added = addFileToZip(archive, path, "logs/" + baseName(path));
    if (!added)
      printErr(fmt::format("Warning: could not add {}: {}\n", path, added.error().message()));
  }

  std::string configText;  // must live until the archive is written
  if (auto config = LoadConfig()) {
    if (!config->SyncDir.empty()) {
      // The snapshot and the journal of the changes since it: the state is
      // the two together. Each is left out without a message when it cannot
      // be added: a sync directory that never synced has no state yet.
      for (const char* name : {"sync_state.json", "sync_state.journal"}) {
        const std::string state = joinPath(joinPath(config->SyncDir, ".quorvel"), name);
        if (auto added = addFileToZip(archive, state, name); !added) {
        }
      }
    }
    ClientConfig shown = *config;
    shown.Token = shortenToken(shown.Token);
    configText = encodeConfig(shown);
    addConfigEntry(archive, configText);
  }

  // The archive is written before it is announced, so a failure (a full
  // disk, a log file that became unreadable) is reported, not hidden.
  if (zip_get_num_entries(archive, 0) == 0) {
    // libzip writes no file for an archive without entries.
    zip_discard(archive);
    QV_TRY_WRAP(writeFile(name, kEmptyZip, 0600), "finish zip");
  } else if (zip_close(archive) != 0) {
    const Error err = Error::wrap("finish zip", zipError(archive));
    zip_discard(archive);
    ::unlink(name.c_str());
    return fail(err);
  }
  // The archive lies in the working directory; its absolute path lets the
  // user find it from anywhere. A working directory that cannot be named
  // leaves the bare name.
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(name, ec);
  printOut(fmt::format("Logs exported to {}\n", ec ? name : where.string()));
  return {};
}

Result<> Logs(const Args& args) {
  const LogsOptions o = parseLogsArgs(args);
  if (!o.exportArchive && !isLogLevelPrefix(o.level)) {
    printErr(fmt::format(
        "Warning: no log level begins with \"{}\"; the levels are debug, info, warn and error\n",
        o.level));
  }
  if (o.exportArchive) return exportLogs();
  if (o.follow) return followLogs(o.level);
  return showLogs(o.lines, o.level);
}

}  // namespace quorvel::cli
