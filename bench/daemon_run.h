// One run of the real quorvel daemon, measured from outside the way a user
// would see it: `quorvel start -f` as a child process with a HOME of its
// own, timed from the launch to a log record, its CPU time and peak memory
// read from /proc while it runs.
//
// A DaemonRun is driven from one thread. The destructor kills a daemon that
// still runs (SIGKILL).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/process.h"

namespace quorvel::bench {

// Counts texts in a log file as it grows, also across a rotation (the old
// file is read to its end before the new one).
class LogFollower {
 public:
  // Follows path from its current end (from the start when it appears
  // later), looking for each of texts.
  LogFollower(std::string path, std::vector<std::string> texts);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Reads what was appended since the last call; how often each text has
  // occurred so far (a match split across two reads counts once).
  const std::vector<size_t>& poll();

 private:
  void scan(const std::string& text);
  void drain();

  std::string path_;
  std::vector<std::string> texts_;
  std::vector<size_t> counts_;
  int fd_ = -1;
  ino_t inode_ = 0;
  std::string carry_;  // the tail of the text read so far, for split matches
};

// CPU time so far (user + system, all threads) of a live process.
Result<double> processCpuSeconds(pid_t pid);
// Peak resident memory (VmHWM) of a live process, in MiB.
Result<double> processPeakMiB(pid_t pid);

class DaemonRun {
 public:
  // Starts `bin start -f` with HOME=home (proxies and the log level unset).
  static Result<std::unique_ptr<DaemonRun>> Launch(const std::string& bin, const std::string& home);
  ~DaemonRun();
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  pid_t pid() const { return process_->pid(); }
  // Seconds since the launch.
  double elapsed() const;

  // Waits until the daemon logs the end of a sync cycle ("sync cycle
  // complete") it has not reported yet; the seconds since the launch, or
  // nullopt when timeout passed first. An error when the daemon ended or
  // logged that its first cycle failed.
  Result<std::optional<double>> waitForCycle(std::chrono::seconds timeout);

  Result<double> cpuSeconds() const { return processCpuSeconds(pid()); }
  Result<double> peakMiB() const { return processPeakMiB(pid()); }

  // SIGTERM, then waits (up to timeout) for the daemon to save its state
  // and end with status 0.
  Result<> stop(std::chrono::seconds timeout = std::chrono::seconds(600));

 private:
  DaemonRun(std::string home);

  std::string home_;
  LogFollower log_;
  std::chrono::steady_clock::time_point launched_;
  std::unique_ptr<testutil::Process> process_;
  size_t cyclesReported_ = 0;
};

}  // namespace quorvel::bench
