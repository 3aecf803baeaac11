#include "synccore/engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

TEST(WorkerPoolTest, WithoutThreadsJobsRunAtOnceOnTheCaller) {
  WorkerPool pool(0);
  std::thread::id ranOn;
  pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  pool.stop();
  bool ran = false;
  pool.submit([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, JobsRunSideBySideAndStopWaitsOnlyForTheRunningOnes) {
  WorkerPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::atomic<int> finished{0};
  const auto job = [&] {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  for (int i = 0; i < 3; ++i) pool.submit(job);
  {
    // Two at once: the second does not wait for the first to end.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 2; });
    release = true;
  }
  cv.notify_all();
  pool.stop();
  // The third either ran after a free thread took it, or was dropped.
  EXPECT_GE(finished.load(), 2);
  EXPECT_LE(finished.load(), 3);
}

}  // namespace
}  // namespace quorvel
