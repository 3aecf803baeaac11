// The speed of the transfers under way, from samples of their progress.
//
// The engine counts bytes when a file's transfer ends, so the speed is taken
// over a window of recent samples (20 s): long enough to span a few files,
// short enough to follow a change of pace. The samples start again when no
// transfer runs or a new set of transfers began (fewer bytes done than at
// the last sample).
//
// A plain value; not thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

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

}  // namespace quorvel::cli
