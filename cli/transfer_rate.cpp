/*
 * Turns successive progress samples into a speed, a remaining time and the text that shows both.
 * sample feeds a queue ordered by time, and bytesPerSecond compares only its two ends. That
 * optional rate then goes to formatTransfer, which leaves out the time whenever timeLeft gives
 * none.
 */
#include "cli/transfer_rate.h"

#include <fmt/format.h>

#include <cmath>

#include "cli/daemon_status.h"

namespace quorvel::cli {

void TransferRate::sample(TimePoint now, const std::optional<TransferProgress>& progress) {
  if (!progress) {
    samples_.clear();
    return;
  }
  // Either count falling marks a new set of transfers; measured across that break, the difference
  // could come out negative.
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
  // This also keeps the division below from a span of zero when two samples share one time.
  if (span < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<double>(last.bytesDone - first.bytesDone) / span.count();
}

std::optional<std::chrono::seconds> timeLeft(const TransferProgress& progress,
                                             std::optional<double> bytesPerSecond) {
  const int64_t bytesLeft = progress.bytesTotal - progress.bytesDone;
  if (!bytesPerSecond || !(*bytesPerSecond > 0) || bytesLeft <= 0) return std::nullopt;
  // The tolerance keeps a rate's rounding from adding a second to an even
  // quotient.
  const double secs = std::ceil(static_cast<double>(bytesLeft) / *bytesPerSecond - 1e-6);
  // Compared while still a double: 1e12 bytes at 1e-9 a second gives 1e21 seconds, which an
  // int64_t cannot hold.
  if (secs > std::chrono::seconds(kLongestTimeLeft).count()) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

std::string formatTimeLeft(std::chrono::seconds left) {
  if (left < std::chrono::minutes(1)) return fmt::format("{} s", left.count());
  // Adding half a minute rounds to the nearest: 89 s gives 119 / 60 = 1, 90 s gives 2. The hour
  // test uses the rounded value, so 3570 s becomes 60 minutes and prints as "1 h".
  const int64_t minutes = (left.count() + 30) / 60;
  if (minutes < 60) return fmt::format("{} min", minutes);
  if (minutes % 60 == 0) return fmt::format("{} h", minutes / 60);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

std::string formatTransfer(const TransferProgress& progress, std::optional<double> bytesPerSecond) {
  std::string text = formatProgress(progress, bytesPerSecond);
  if (const auto left = timeLeft(progress, bytesPerSecond)) {
    text += fmt::format(", about {} left", formatTimeLeft(*left));
  }
  return text;
}

}  // namespace quorvel::cli
