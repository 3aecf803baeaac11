// Random identifiers: lower-case hex of the asked length, never repeated,
// within a thread (across the blocks its bytes come in) and between threads.
#include "devserver/util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::devserver {
namespace {

TEST(RandomHex, GivesHexOfTheLengthAskedAndNeverTheSameTwiceInAnyThread) {
  std::mutex mu;
  std::set<std::string> seen;
  size_t made = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Sizes that do not divide a block, and one larger than a piece.
      for (int i = 0; i < 3000; ++i) mine.push_back(randomHex(i % 100 == 0 ? 100 : 6 + i % 11));
      std::lock_guard lock(mu);
      for (const std::string& s : mine) {
        ++made;
        seen.insert(s.substr(0, 12));  // 48 bits: a repeat would be a fault
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), made);
  for (const std::string& s : seen) {
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_EQ(randomHex(0), "");
  EXPECT_EQ(randomHex(16).size(), 32u);
  EXPECT_EQ(randomHex(100).size(), 200u);
}

}  // namespace
}  // namespace quorvel::devserver
