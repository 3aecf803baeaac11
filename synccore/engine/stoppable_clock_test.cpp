/*
 * Checks stopping with a real sleep ended from a second thread, then with a fake clock that
 * records the sleeps passed to it.
 */
#include "synccore/engine/stoppable_clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(StoppableClock, StopEndsARealSleepAndSkipsLaterOnes) {
  StoppableClock clock(realClock());
  const auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    clock.stop();
  });
  clock.sleepFor(30s);
  stopper.join();
  clock.sleepFor(30s);
  // One full sleep alone would take 30s, so this bound shows both were cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(clock.stopped());
}

TEST(StoppableClock, AFakeClockSleepsUntilStopped) {
  FakeClock fake;
  StoppableClock clock(fake);
  clock.sleepFor(2s);
  clock.stop();
  clock.sleepFor(4s);
  // The 4s sleep came after the stop and never reached the inner clock.
  EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(clock.now(), fake.now());
}

}  // namespace
}  // namespace quorvel
