/*
 * Threads claim indices from one shared atomic counter until it reaches count, so faster threads
 * take more calls; the caller works alongside the helpers.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvel {

void forEachInParallel(size_t count, size_t width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t n = next++; n < count; n = next++) fn(n);
  };
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < std::min(width, count); ++i) helpers.emplace_back(work);
  work();
}  // the helpers join here

}  // namespace quorvel
