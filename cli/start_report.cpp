/*
 * Carries the outcome of a daemon's start through a pipe to the launcher that waits for it. The
 * daemon takes the descriptor from its environment and sends one line: "started", "started" with a
 * warning, or "failed" with a message. The launcher reads until a line break, the end of the pipe
 * or its time limit.
 */
#include "cli/start_report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

constexpr std::string_view kStarted = "started";
constexpr std::string_view kFailed = "failed ";
constexpr auto kReadyPoll = std::chrono::milliseconds(20);

}  // namespace

Result<StartWord> awaitStartReport(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string word;
  for (;;) {
    // Rounded up, so that a last fraction of a millisecond is still waited for instead of counting
    // as the end of the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Running out of time is not an error: the caller gets a default StartWord.
    if (left.count() <= 0) return StartWord{};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(Error::fromErrno("wait for the daemon", errno));
    // A timeout or a signal goes round again; the deadline is fixed, so signals don't lengthen the
    // wait.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read the daemon's report", errno));
    }
    word.append(buf, static_cast<size_t>(got));
    if (got == 0 || word.find('\n') != std::string::npos) break;
  }
  // Text that ends without a line break, as from a daemon that died while writing, counts as no
  // report.
  if (const size_t nl = word.find('\n'); nl != std::string::npos) {
    word.resize(nl);
    if (word == kStarted) return StartWord{.started = true};
    // For "started low space" the character at index 7 is the blank and the warning starts at 8;
    // "startedx" matches nothing and ends in the error below.
    if (word.starts_with(kStarted) && word[kStarted.size()] == ' ') {
      return StartWord{.started = true, .warning = word.substr(kStarted.size() + 1)};
    }
    if (word.starts_with(kFailed)) return fail(Error(word.substr(kFailed.size())));
  }
  return fail(Error("daemon exited during start; see 'quorvel logs'"));
}

// Without a usable pipe the result is a report whose sends do nothing. The variable is removed and
// the descriptor closed on exec, so that programs run later neither see it nor hold the pipe open.
// SIGPIPE is ignored for the whole process, so a write after the launcher has gone fails instead
// of killing the daemon.
StartReport StartReport::fromEnvironment() {
  const char* value = ::getenv(kStartReportFdVariable);
  if (value == nullptr) return StartReport();
  const std::string_view text = value;
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kStartReportFdVariable);
  struct stat st;
  // Only a pipe: a stray variable must not make us write into some file.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0 || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return StartReport();
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  return StartReport(fd);
}

// Closing without a report ends the pipe, which the launcher takes as a daemon that exited during
// start.
StartReport::~StartReport() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One line: the launcher reads up to the first line break.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void StartReport::started(std::string_view warning) {
  if (warning.empty()) {
    send(std::string(kStarted) + "\n");
  } else {
    send(fmt::format("{} {}\n", kStarted, oneLine(std::string(warning))));
  }
}

void StartReport::failed(const Error& error) {
  send(std::string(kFailed) + oneLine(error.message()) + "\n");
}

// The first report closes the pipe and later ones do nothing; the lock keeps two threads from
// mixing their lines.
void StartReport::send(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t put = ::write(fd_, line.data(), line.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;  // the launcher is gone
    line.remove_prefix(static_cast<size_t>(put));
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvel::cli
