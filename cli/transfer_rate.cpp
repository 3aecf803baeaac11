/*
 * Turns progress samples into a bytes-per-second figure: each sample joins a queue whose oldest
 * and newest entries give the average speed. A call without progress, or with either byte count
 * lower than before, empties the queue.
 */
#include "cli/transfer_rate.h"

namespace quorvel::cli {

void TransferRate::sample(TimePoint now, const std::optional<TransferProgress>& progress) {
  if (!progress) {
    samples_.clear();
    return;
  }
  if (!samples_.empty() && (progress->bytesDone < samples_.back().bytesDone ||
                            progress->bytesTotal < samples_.back().bytesTotal)) {
    samples_.clear();
  }
  samples_.push_back({now, progress->bytesDone, progress->bytesTotal});
  // Keep the newest sample older than the window: it spans the window.
  while (samples_.size() > 2 && samples_[1].at <= now - window_) samples_.pop_front();
}

std::optional<double> TransferRate::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const std::chrono::duration<double> span = last.at - first.at;
  // Also keeps a zero or tiny span out of the division.
  if (span < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<double>(last.bytesDone - first.bytesDone) / span.count();
}

}  // namespace quorvel::cli
