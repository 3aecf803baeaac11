#include "cli/log_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"
#include "cli/log_lines.h"
#include "cli/logs.h"
#include "cli/output.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

constexpr auto kFollowPoll = std::chrono::milliseconds(200);
constexpr auto kWaitForFilePoll = std::chrono::milliseconds(500);

// The file a follower reads, and where it stands in it.
struct FollowedFile {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;  // bytes read so far
};

FollowedFile followFrom(UniqueFd fd, off_t offset) {
  FollowedFile f{.fd = std::move(fd), .offset = offset};
  struct stat st;
  if (::fstat(f.fd.get(), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return f;
}

enum class PathChange { none, replaced, truncated };

// What became of the file at path since f was opened there: a new file
// (rotated: the old one renamed, a new one created) or the same file cut
// shorter than what was read. A path with no file yet (between a rename
// and the next create) is no change: the old file is read on.
PathChange pathChange(const std::string& path, const FollowedFile& f) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathChange::none;
  if (st.st_dev != f.dev || st.st_ino != f.ino) return PathChange::replaced;
  if (st.st_size < f.offset) return PathChange::truncated;
  return PathChange::none;
}

}  // namespace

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
  UniqueFd first(*opened);
  // Only what is written from now on is shown.
  const off_t end = ::lseek(first.get(), 0, SEEK_END);
  FollowedFile file = followFrom(std::move(first), end < 0 ? 0 : end);

  LineSplitter splitter;
  std::string buf(kReadChunk, '\0');
  const auto show = [&](std::string_view line) {
    if (matchesLevel(line, level)) print(line);
    return true;
  };
  // Reads what the file holds now; false at its end (or on an error, which
  // the next poll tries again).
  const auto readMore = [&] {
    const ssize_t got = ::read(file.fd.get(), buf.data(), buf.size());
    if (got < 0) return errno == EINTR;
    if (got == 0) return false;
    file.offset += got;
    splitter.feed(std::string_view(buf.data(), static_cast<size_t>(got)), show);
    // A record is written whole, so a line still without its break is
    // waited for rather than shown in pieces; only an endless one is cut.
    if (splitter.pendingSize() > kMaxLineLength) show(splitter.takeRest());
    return true;
  };
  while (!options.stop.stop_requested()) {
    if (readMore()) continue;
    const PathChange change = pathChange(path, file);
    if (change == PathChange::none) {
      clock.sleepFor(kFollowPoll);
      continue;
    }
    if (change == PathChange::replaced) {
      // What was written to the old file before its rename comes first.
      while (readMore()) {
      }
      auto next = openLogFile(path);
      if (!next) {  // gone again, or closed to us: the next poll looks once more
        clock.sleepFor(kFollowPoll);
        continue;
      }
      file = followFrom(UniqueFd(*next), 0);
    } else {
      file.offset = ::lseek(file.fd.get(), 0, SEEK_SET);
    }
    // A record the old content ended in the middle of is shown as it is.
    if (splitter.pendingSize() > 0) show(splitter.takeRest());
  }
  return {};
}

}  // namespace quorvel::cli
