// The shared token bucket of the HTTP client's transfers.
#include "synccore/remote/rate_limiter.h"

#include <algorithm>

namespace quorvel::http {

namespace {

// Caps each sleep in take(), so a waiting transfer looks at its cancel flag and at the generation
// again at least this often, however long its debt.
constexpr std::chrono::milliseconds kMaxWaitStep{100};

}  // namespace

RateLimiter::RateLimiter(int64_t bytesPerSecond, Clock& clock) : clock_(clock) {
  setRate(bytesPerSecond);
}

int64_t RateLimiter::burstBytes(int64_t bytesPerSecond) {
  // The floor of 1 matters for rates below 4, where the division gives 0 and the bucket could
  // never hold a token.
  return std::max<int64_t>(bytesPerSecond / 4, 1);
}

void RateLimiter::setRate(int64_t bytesPerSecond) {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  rate_ = std::max<int64_t>(bytesPerSecond, 0);
  // A new limit starts with a full bucket and no debt.
  tokens_ = rate_ > 0 ? static_cast<double>(burstBytes(rate_)) : 0;
  filled_ = now;
  // Waiting takes compare this number with the one they saved, and stop waiting once it differs.
  ++generation_;
}

int64_t RateLimiter::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

size_t RateLimiter::pieceBytes(size_t max) const {
  const int64_t r = rate();
  if (r == 0) return max;
  // At 1 MiB/s a piece is 64 KiB; below 16 KiB/s the 1024 floor applies.
  return std::min(max, static_cast<size_t>(std::max<int64_t>(r / 16, 1024)));
}

void RateLimiter::refill(std::chrono::steady_clock::time_point now) {
  // Callers read the clock before locking, so now can be older than filled_; moving filled_ back
  // would credit the same time twice.
  if (now <= filled_) return;
  const double elapsed = std::chrono::duration<double>(now - filled_).count();
  tokens_ = std::min(tokens_ + elapsed * static_cast<double>(rate_),
                     static_cast<double>(burstBytes(rate_)));
  filled_ = now;
}

bool RateLimiter::take(int64_t n, const std::atomic<bool>* cancelled) {
  auto now = clock_.steadyNow();
  std::chrono::steady_clock::time_point due;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (rate_ == 0) return true;
    refill(now);
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return true;
    // Due once the debt, this take's included, is paid at the rate.
    due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
    generation = generation_;
  }
  while (now < due) {
    if (cancelled != nullptr && cancelled->load()) return false;
    {
      std::lock_guard lock(mu_);
      if (generation_ != generation) return true;
    }
    clock_.sleepFor(std::min<std::chrono::steady_clock::duration>(due - now, kMaxWaitStep));
    now = clock_.steadyNow();
  }
  return true;
}

}  // namespace quorvel::http
