#include "synccore/remote/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock shared by threads as real time is: a sleep ends no earlier than
// the sleeper's own reading plus the sleep, and sleeps side by side overlap
// instead of adding up. (FakeClock adds them, which would let a bucket per
// thread pass for a shared one.)
class SharedTimeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::time_point(steadyNow().time_since_epoch());
  }
  steady_clock::time_point steadyNow() override {
    std::lock_guard lock(mu_);
    seen() = time_;
    return time_;
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    time_ = std::max(time_, seen() + std::chrono::duration_cast<steady_clock::duration>(d));
    ++sleeps_;
  }
  double seconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(time_.time_since_epoch()).count();
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  static steady_clock::time_point& seen() {
    thread_local steady_clock::time_point t;
    return t;
  }
  std::mutex mu_;
  steady_clock::time_point time_{};  // guarded by mu_
  int sleeps_ = 0;                   // guarded by mu_
};

constexpr int64_t kRate = 1 << 20;

// Threads that take pieces side by side get, together, no more than the
// burst plus the rate times the time gone, at every moment; and the rate is
// not undercut either: they finish when the total is due.
TEST(RateLimiterTest, ThreadsSharingItStayWithinTheRate) {
  SharedTimeClock clock;
  RateLimiter limiter(kRate, clock);
  constexpr int kThreads = 4;
  constexpr int kTakes = 64;
  constexpr int64_t kPiece = 16 << 10;
  std::mutex mu;
  int64_t granted = 0;
  std::vector<std::pair<double, int64_t>> grants;  // (time, bytes granted by then)
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kTakes; ++k) {
        ASSERT_TRUE(limiter.take(kPiece));
        std::lock_guard lock(mu);
        granted += kPiece;
        grants.emplace_back(clock.seconds(), granted);
      }
    });
  }
  threads.clear();
  const int64_t burst = RateLimiter::burstBytes(kRate);
  for (const auto& [at, bytes] : grants) {
    EXPECT_LE(bytes, burst + static_cast<int64_t>(at * kRate) + 1) << "at " << at << " s";
  }
  const double total = static_cast<double>(kThreads * kTakes * kPiece);
  EXPECT_GE(clock.seconds(), (total - static_cast<double>(burst)) / kRate - 1e-6);
  EXPECT_LE(clock.seconds(), total / kRate);
}

// A take larger than the bucket holds waits for its own debt; a take within
// the burst of an idle bucket does not wait at all.
TEST(RateLimiterTest, ALargeTakeWaitsForItsDebt) {
  SharedTimeClock clock;
  RateLimiter limiter(kRate, clock);
  EXPECT_TRUE(limiter.take(RateLimiter::burstBytes(kRate)));
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_TRUE(limiter.take(2 * kRate));
  EXPECT_NEAR(clock.seconds(), 2.0, 1e-3);
}

TEST(RateLimiterTest, UnlimitedNeverWaitsAndALimitCanBeLifted) {
  SharedTimeClock clock;
  RateLimiter limiter(0, clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.take(int64_t{1} << 30));
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_EQ(limiter.pieceBytes(512 << 10), size_t{512} << 10);

  limiter.setRate(kRate);
  EXPECT_EQ(limiter.pieceBytes(512 << 10), size_t{64} << 10);
  EXPECT_TRUE(limiter.take(kRate));
  const int sleeps = clock.sleeps();
  EXPECT_GT(sleeps, 0);
  limiter.setRate(0);
  EXPECT_TRUE(limiter.take(int64_t{1} << 30));
  EXPECT_EQ(clock.sleeps(), sleeps);
}

TEST(RateLimiterTest, ACancelledTakeStopsWaiting) {
  SharedTimeClock clock;
  RateLimiter limiter(1024, clock);
  std::atomic<bool> cancelled{true};
  EXPECT_FALSE(limiter.take(int64_t{1} << 30, &cancelled));
  EXPECT_EQ(clock.sleeps(), 0);
}

// A clock whose first sleep holds until the test opens it, so that the test
// acts while a take waits; sleeps then advance time as SharedTimeClock's do.
class GatedClock : public SharedTimeClock {
 public:
  void sleepFor(std::chrono::nanoseconds d) override {
    {
      std::unique_lock lock(gateMu_);
      sleeping_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    SharedTimeClock::sleepFor(d);
  }
  void awaitSleeper() {
    std::unique_lock lock(gateMu_);
    changed_.wait(lock, [&] { return sleeping_; });
  }
  void open() {
    std::lock_guard lock(gateMu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex gateMu_;
  std::condition_variable changed_;
  bool sleeping_ = false;  // guarded by gateMu_
  bool open_ = false;      // guarded by gateMu_
};

// A take whose debt was counted at a low rate is let go when the rate is
// raised, not held for the ten minutes the old rate would take.
TEST(RateLimiterTest, RaisingTheRateReleasesWaiters) {
  GatedClock clock;
  RateLimiter limiter(1024, clock);
  std::jthread waiter([&] { EXPECT_TRUE(limiter.take(1024 * 600)); });
  clock.awaitSleeper();
  limiter.setRate(kRate);
  clock.open();
  waiter.join();
  EXPECT_LT(clock.seconds(), 1.0);
}

}  // namespace
}  // namespace quorvel::http
