#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quorvel {
namespace {

// Every index is handed out exactly once, whatever the width, and never to
// more than width calls at a time.
TEST(ParallelTest, EachIndexOnceAtMostWidthAtATime) {
  for (const auto& [count, width] :
       {std::pair<size_t, size_t>{0, 4}, {1, 4}, {3, 1}, {100, 4}, {5, 16}}) {
    std::vector<std::atomic<int>> calls(count);
    std::atomic<size_t> running{0};
    std::atomic<size_t> most{0};
    forEachInParallel(count, width, [&](size_t n) {
      const size_t now = ++running;
      for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++calls[n];
      --running;
    });
    for (size_t n = 0; n < count; ++n) EXPECT_EQ(calls[n].load(), 1) << count << " " << width;
    EXPECT_LE(most.load(), width);
  }
}

}  // namespace
}  // namespace quorvel
