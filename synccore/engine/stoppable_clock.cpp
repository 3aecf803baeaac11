/*
 * Sleepers and stop() meet through stopped_ under mu_, so a stop that comes before the sleep is
 * seen too.
 */
#include "synccore/engine/stoppable_clock.h"

namespace quorvel {

StoppableClock::StoppableClock(Clock& inner) : inner_(inner) {}

void StoppableClock::sleepFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (&inner_ != &realClock()) {
    // Unlocked first, or stop() would block until the inner sleep ended.
    lock.unlock();
    inner_.sleepFor(d);
    return;
  }
  // The predicate makes spurious wake-ups wait on.
  cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StoppableClock::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StoppableClock::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace quorvel
