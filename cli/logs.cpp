#include "cli/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "cli/config.h"
#include "cli/output.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

// Showing stops at a longer line: no record is that long, so what follows is
// not worth printing. Following cuts such a line into pieces instead.
constexpr size_t kMaxLineLength = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kFollowPoll = std::chrono::milliseconds(200);
constexpr auto kWaitForFilePoll = std::chrono::milliseconds(500);

// Splits a stream of bytes into lines: line breaks and a carriage return
// before them are removed; bytes after the last line break wait for more.
class LineSplitter {
 public:
  // Calls onLine for each complete line until it returns false; returns
  // whether every call returned true.
  template <class F>
  bool feed(std::string_view data, F&& onLine) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(data);
        return true;
      }
      pending_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (pending_.ends_with('\r')) pending_.pop_back();
      const bool more = onLine(std::string_view(pending_));
      pending_.clear();
      if (!more) return false;
    }
    return true;
  }

  // The bytes after the last line break, as a line (a carriage return at the
  // end removed).
  std::string takeRest() {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (rest.ends_with('\r')) rest.pop_back();
    return rest;
  }
  size_t pendingSize() const { return pending_.size(); }

 private:
  std::string pending_;
};

Result<int> openLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  return fd;
}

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
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "-n" || a == "--lines") {
      if (!hasValue) continue;
      if (auto count = parseCount(args[++i])) o.lines = *count;
    } else if (a == "-f" || a == "--follow") {
      o.follow = true;
    } else if (a == "--level") {
      if (hasValue) o.level = args[++i];
    } else if (a == "--export") {
      o.exportArchive = true;
    }
  }
  return o;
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

Result<> followLogs(std::string_view level, const FollowOptions& options) {
  Clock& clock = *options.clock;
  const auto print = options.print ? options.print : [](std::string_view line) {
    std::string text(line);
    text += '\n';
    printOut(text);
  };
  const std::string path = options.path.empty() ? log::LogFilePath() : options.path;
  auto opened = openLogFile(path);
  if (!opened) {
    if (!opened.error().is(std::errc::no_such_file_or_directory)) return fail(opened.error());
    printOut("No log file found. Waiting for logs...\n");
    while (!opened) {
      if (options.stop.stop_requested()) return {};
      clock.sleepFor(kWaitForFilePoll);
      opened = openLogFile(path);
    }
  }
  const int fd = *opened;
  // Only what is written from now on is shown.
  (void)::lseek(fd, 0, SEEK_END);

  LineSplitter splitter;
  std::string buf(kReadChunk, '\0');
  const auto show = [&](std::string_view line) {
    if (matchesLevel(line, level)) print(line);
    return true;
  };
  // The file opened first is followed to the end: after a rotation it no
  // longer grows, and the follower shows nothing more.
  while (!options.stop.stop_requested()) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got > 0) {
      splitter.feed(std::string_view(buf.data(), static_cast<size_t>(got)), show);
      // A record is written whole, so a line still without its break is
      // waited for rather than shown in pieces; only an endless one is cut.
      if (splitter.pendingSize() > kMaxLineLength) show(splitter.takeRest());
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    clock.sleepFor(kFollowPoll);
  }
  ::close(fd);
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
      const std::string state = joinPath(joinPath(config->SyncDir, ".quorvel"), "sync_state.json");
      (void)addFileToZip(archive, state, "sync_state.json");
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
  printOut(fmt::format("Logs exported to {}\n", name));
  return {};
}

Result<> Logs(const Args& args) {
  const LogsOptions o = parseLogsArgs(args);
  if (o.exportArchive) return exportLogs();
  if (o.follow) return followLogs(o.level);
  return showLogs(o.lines, o.level);
}

}  // namespace quorvel::cli
