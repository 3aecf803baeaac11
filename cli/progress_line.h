// The daemon's report of long transfers while it runs: on a terminal
// (`quorvel start -f` with standard output a terminal) one status line
// rewritten in place below the log records (log::showLine),
//   Syncing: 3 of 40 files, 1.2 MiB of 80.0 MiB, 2.1 MiB/s, about 38 s left
// and elsewhere a plain log line "Sync progress: 3 of 40 files, ..." every
// 5 s. Either starts once a set of transfers has run for a while (1 s on a
// terminal, 5 s in the log), so that single small files make no noise; the
// terminal line is cleared when the transfers end.
//
// ProgressView decides what to write at each tick (pure, for tests);
// ProgressReporter ticks it twice a second on a thread of its own. start and
// stop are for the owner's thread; the sampler runs on the reporter's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/transfer_rate.h"
#include "synccore/engine/status.h"

namespace quorvel::cli {

class ProgressView {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  // What to write for the progress at now: on a terminal the status line's
  // text, or "" to clear the line; else the log line's message; nothing when
  // nothing is due.
  std::optional<std::string> tick(TimePoint now, const std::optional<TransferProgress>& progress);
  // What a terminal needs at the end: "" (clear the line) when one shows.
  std::optional<std::string> finish();

 private:
  bool terminal_;
  TransferRate rate_;
  std::optional<TimePoint> since_;    // start of the transfers under way
  std::optional<TimePoint> written_;  // when the last log line went out
  bool shown_ = false;                // whether the terminal line shows
};

class ProgressReporter {
 public:
  using Sampler = std::function<std::optional<TransferProgress>()>;

  // terminal: whether standard output is a terminal.
  ProgressReporter(Sampler sample, bool terminal);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void start();
  // Ends the reports and clears the terminal line. Does nothing when not
  // started.
  void stop();

 private:
  void run();
  void write(const std::string& text);

  Sampler sample_;
  ProgressView view_;  // the thread's alone
  bool terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quorvel::cli
