// The speed of the transfers under way, from samples of their progress.
//
// The engine counts bytes when a file's transfer ends, so the speed is taken
// over a window of recent samples (20 s): long enough to span a few files,
// short enough to follow a change of pace. The samples start again when no
// transfer runs or a new set of transfers began (fewer bytes done than at
// the last sample).
//
// TransferRate is a plain value; not thread-safe. The functions below are
// pure.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "synccore/engine/status.h"

namespace quorvel::cli {

class TransferRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TransferRate(std::chrono::seconds window = std::chrono::seconds(20)) : window_(window) {}

  // Takes the progress at now; nothing when no transfer is under way.
  void sample(TimePoint now, const std::optional<TransferProgress>& progress);
  // Bytes a second over the window; nothing until two samples lie at least
  // a second apart.
  std::optional<double> bytesPerSecond() const;

 private:
  struct Sample {
    TimePoint at;
    int64_t bytesDone;
    int64_t bytesTotal;
  };

  std::chrono::seconds window_;
  std::deque<Sample> samples_;  // oldest first
};

// Estimates beyond this say little about when the transfers end; they are
// not shown.
inline constexpr std::chrono::hours kLongestTimeLeft{48};

// The time the bytes still to move take at bytesPerSecond, rounded up to
// whole seconds. Nothing while the rate is unknown or zero, when no bytes
// are left, or beyond kLongestTimeLeft.
std::optional<std::chrono::seconds> timeLeft(const TransferProgress& progress,
                                             std::optional<double> bytesPerSecond);

// A time left as people read it: "45 s" under a minute, then rounded to the
// minute: "12 min", "2 h 5 min", "3 h".
std::string formatTimeLeft(std::chrono::seconds left);

// The transfers under way as the terminal line, the progress log line and
// `quorvel status` show them: formatProgress (daemon_status.h) and, once it
// can be told, the time left:
//   3 of 40 files, 1.2 MiB of 80.0 MiB, 2.1 MiB/s, about 38 s left
std::string formatTransfer(const TransferProgress& progress, std::optional<double> bytesPerSecond);

}  // namespace quorvel::cli
