// Callers that need a flush while one runs wait for the next one, which
// serves all of them; its failure reaches each of them.
#include "devserver/shared_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvel::devserver {
namespace {

TEST(SharedFlush, CallersDuringAFlushShareTheNextOneAndItsFailure) {
  std::atomic<int> started = 0;
  std::atomic<bool> release = false;
  std::atomic<bool> failSecond = true;
  SharedFlush flush([&]() -> Result<> {
    const int n = ++started;
    while (!release) std::this_thread::yield();
    if (n == 2 && failSecond) return fail(Error("flush failed"));
    return {};
  });

  std::vector<Result<>> results(4);
  std::thread first([&] { results[0] = flush.run(); });
  while (started < 1) std::this_thread::yield();
  // These come while the first flush runs: that one may miss their writes.
  std::vector<std::thread> late;
  for (size_t i = 1; i < results.size(); ++i) {
    late.emplace_back([&, i] { results[i] = flush.run(); });
  }
  while (flush.waiting() < late.size()) std::this_thread::yield();
  release = true;
  first.join();
  for (auto& t : late) t.join();
  EXPECT_EQ(started, 2);  // one more flush for all three
  EXPECT_TRUE(results[0]);
  for (size_t i = 1; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().message(), "flush failed");
  }
  // A caller after that gets a flush of its own.
  EXPECT_TRUE(flush.run());
  EXPECT_EQ(started, 3);
}

}  // namespace
}  // namespace quorvel::devserver
