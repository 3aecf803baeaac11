/*
 * Provides a process-wide clock that reads system time and sleeps, and a fake one that keeps its
 * own time. The fake holds a wall time, a steady time and a list of sleeps behind one mutex, so a
 * sleep moves both times and is recorded in one step.
 */
#include "base/clock.h"

#include <thread>

namespace quorvel {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::sleepFor(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  // The system clock's tick may be coarser than a nanosecond, so the cast is explicit and drops
  // any remainder.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += d;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += d;
}

void FakeClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // Only the wall time jumps; steady time stays put, as when a real system clock is reset.
  wall_ = t;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace quorvel
