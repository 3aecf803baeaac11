// The detached daemon's word to the `quorvel start` that launched it.
//
// `start` hands the daemon the write end of a pipe, as descriptor 3 named by
// the environment variable QUORVEL_START_REPORT_FD, and waits for one line
// on the read end: "started", "started " and a warning the user should
// hear (the daemon runs, but the server could not be reached, say), or
// "failed " and the text of the error the daemon ends with. A daemon that ends without a word
// (killed, crashed) closes the pipe unsaid, which reads as a failure too. The daemon's standard
// streams stay on the null device.
//
// When the daemon says "started" is its choice (cli/daemon.cpp); the first
// sync cycle, which may take minutes on a big tree, is not waited for.
//
// Daemon side: StartReport, safe to use from any thread; the first report
// counts and later ones are dropped.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::cli {

inline constexpr const char* kStartReportFdVariable = "QUORVEL_START_REPORT_FD";
// The descriptor the daemon finds the pipe on.
inline constexpr int kStartReportFd = 3;

// What the launcher heard from a daemon that did not fail.
struct StartWord {
  bool started = false;  // false: no word yet when the wait ended
  std::string warning;   // empty unless the daemon started with one
  bool operator==(const StartWord&) const = default;
};

// Launcher side: reads the daemon's word from fd for at most limit. A
// daemon still starting when the limit passed (it still runs) gives
// started false. The daemon's failure comes back as an error with the
// daemon's text; a pipe closed without a word as "daemon exited during
// start; see 'quorvel logs'".
Result<StartWord> awaitStartReport(int fd, std::chrono::milliseconds limit);

class StartReport {
 public:
  // Reports nowhere (a daemon run from a terminal).
  StartReport() = default;
  // The pipe the launching `start` handed down, if the environment names
  // one. Takes the variable out of the environment, so nothing this process
  // starts inherits it; call before any thread exists. A daemon that has
  // the pipe ignores SIGPIPE, so a launcher that went away cannot kill it.
  static StartReport fromEnvironment();
  // Closes the pipe; a daemon that has not reported yet then reads as one
  // that ended during its start.
  ~StartReport();
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  // warning, when not empty, is for the user's eyes: the launcher prints it.
  void started(std::string_view warning = {});
  void failed(const Error& error);

 private:
  explicit StartReport(int fd) : fd_(fd) {}
  // Writes line and closes the pipe; nothing once closed.
  void send(std::string_view line);

  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

}  // namespace quorvel::cli
