// A byte rate shared by every transfer in one direction: a token bucket that
// the HTTP client's body callbacks draw from (http.h, Options), so that a
// limit holds over all uploads (or all downloads) together, whatever the
// number of workers and connections.
//
// The bucket fills at the rate and holds at most burstBytes(rate), a quarter
// of a second's worth: an idle client may send that much at once, then the
// rate holds. A take may be larger than the bucket holds: it runs the
// bucket into debt and returns once the debt is paid, and later takes queue
// behind it, so that takes are granted in the order they came and none
// waits forever. A rate of 0 is unlimited: takes return at once.
//
// A change of rate applies to the takes that come after it; the takes
// waiting when it comes are granted at once (at most one piece per
// transfer beyond the old rate), so that lifting or raising a limit takes
// effect without waiting out debts counted at the old rate.
//
// Thread-safe: one mutex guards the bucket, never held while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace quorvel::http {

class RateLimiter {
 public:
  // bytesPerSecond 0 is unlimited. clock must outlive the limiter.
  explicit RateLimiter(int64_t bytesPerSecond = 0, Clock& clock = realClock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The rate in bytes per second; 0 for unlimited. Negative counts as 0.
  void setRate(int64_t bytesPerSecond);
  int64_t rate() const;

  // The most a body callback should move in one piece under the current
  // rate (a sixteenth of a second's worth, at least 1 KiB), so that the
  // bytes flow evenly; max when unlimited.
  size_t pieceBytes(size_t max) const;

  // Takes n bytes, waiting until the bucket grants them. Waits in steps of
  // at most 100 ms and returns false, granting nothing further, once
  // *cancelled (when given) is true.
  bool take(int64_t n, const std::atomic<bool>* cancelled = nullptr);

  // What an idle bucket at this rate lets pass at once.
  static int64_t burstBytes(int64_t bytesPerSecond);

 private:
  // Refills the bucket up to now; mu_ held.
  void refill(std::chrono::steady_clock::time_point now);

  Clock& clock_;
  mutable std::mutex mu_;
  int64_t rate_ = 0;                              // GUARDED_BY(mu_)
  double tokens_ = 0;                             // GUARDED_BY(mu_); negative: debt
  uint64_t generation_ = 0;                       // GUARDED_BY(mu_); counts changes of rate
  std::chrono::steady_clock::time_point filled_;  // GUARDED_BY(mu_)
};

}  // namespace quorvel::http
