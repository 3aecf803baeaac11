// Identifiers: lower-case hex, never repeated, within a thread and between
// threads; random ones of the asked length, rising ones in creation order.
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

TEST(RisingId, RisesInEachThreadAndIsNeverRepeatedBetweenThreads) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(risingId());
      std::lock_guard lock(mu);
      for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].size(), 32u);
        EXPECT_EQ(mine[i].find_first_not_of("0123456789abcdef"), std::string::npos) << mine[i];
        if (i > 0) {
          EXPECT_LT(mine[i - 1], mine[i]);
        }
        // The rising half alone is unique: the random half only hides it.
        EXPECT_TRUE(seen.insert(mine[i].substr(0, 16)).second) << mine[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
}  // namespace quorvel::devserver
