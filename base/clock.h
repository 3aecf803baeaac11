// Time seam: wall-clock and monotonic time and sleeping, behind one small
// interface so that retries, debouncing, reconnect delays, log rotation names
// and conflict names can be tested without waiting or depending on the date.
//
// realClock() is process-wide and thread-safe. FakeClock is thread-safe too:
// its sleeps return at once and advance its time, and its wall clock can be
// set, which gives tests exact and repeatable times.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

// The system's clocks and a real sleep.
Clock& realClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = {});

  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steadyNow() override;
  // Records the duration, advances both clocks by it and returns at once.
  void sleepFor(std::chrono::nanoseconds d) override;

  void advance(std::chrono::nanoseconds d);
  void set(std::chrono::system_clock::time_point t);
  std::vector<std::chrono::nanoseconds> sleeps();

 private:
  std::mutex mu_;
  // Guarded by mu_:
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace quorvel
