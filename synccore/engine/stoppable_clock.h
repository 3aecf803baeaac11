// StoppableClock passes time through to another clock, but its sleeps end
// early once stop() was called and return at once after that. The engine
// hands it to every retry loop, so that a daemon told to stop while the
// server is unreachable ends promptly instead of sitting out its waits.
//
// With the real clock a sleep is a wait on a condition variable; with any
// other clock (a FakeClock in tests) the sleep is the inner clock's own,
// skipped once stopped.
//
// Thread-safe. The inner clock is not owned and must outlive this one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace quorvel {

class StoppableClock : public Clock {
 public:
  explicit StoppableClock(Clock& inner);

  std::chrono::system_clock::time_point now() override { return inner_.now(); }
  std::chrono::steady_clock::time_point steadyNow() override { return inner_.steadyNow(); }
  void sleepFor(std::chrono::nanoseconds d) override;

  // Ends the sleeps running now and every later one. Cannot be undone.
  void stop();
  bool stopped();

 private:
  Clock& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace quorvel
