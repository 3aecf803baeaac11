/*
 * Pins the retry rules: the sequence of waits, the wording of the log lines with the warning
 * beside them, and which errors end the retries. Nothing sleeps here; the waits are only computed
 * and compared.
 */
#include "synccore/engine/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "synccore/log/logger.h"
#include "synccore/testing/warned_beside.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(RetryTest, WaitsDoubleFromTheFirstUpToTheLongest) {
  const RetryPolicy policy;
  std::vector<std::chrono::milliseconds> waits;
  for (int n = 1; n <= 12; ++n) waits.push_back(retryDelay(policy, n));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s,
                                                           256s, 300s, 300s, 300s}));
  // Doubling 999 times would overflow; the loop stops at 80 ms and the cap gives 50 ms.
  EXPECT_EQ(retryDelay({.first = 10ms, .max = 50ms}, 1000), 50ms);
}

TEST(RetryTest, QuickTriesKeepTheirLineAndTheTailCountsOn) {
  log::Capture logs;
  const RetryPolicy policy;
  // Retry 4 is one past the default quickTries of 3, so the run crosses from the counted form to
  // the tail.
  for (int n = 1; n <= 4; ++n) logRetry(policy, n, retryDelay(policy, n), Error("boom"), "/a.txt");
  std::vector<std::string> lines;
  for (const log::Record& r : logs.records()) {
    // The capture holds the warnings too; the retry wording is in the Info records.
    if (r.level == log::Level::Info) lines.push_back(r.msg);
  }
  EXPECT_TRUE(
      warnedBeside(logs, "Retry ", "sync of a path failed; trying again", "path", "/a.txt"));
  // The last warning belongs to retry 4, whose wait is 1 s doubled three times.
  EXPECT_EQ(logs.find("sync of a path failed; trying again").back().body(),
            "level=WARN msg=\"sync of a path failed; trying again\" module=sync path=/a.txt "
            "attempt=4 wait=8s error=boom");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Retry 1/3 after 1s: boom", "Retry 2/3 after 2s: boom",
                                      "Retry 3/3 after 4s: boom", "Retry 4 after 8s: boom"}));
}

TEST(RetryTest, OnlyLastingRefusalsArePermanent) {
  EXPECT_TRUE(isPermanentFailure(Error("x", Errc::refused)));
  // The code must still be found through the context that wrap puts around it.
  EXPECT_TRUE(isPermanentFailure(Error::wrap("upload", Error("x", Errc::unauthorized))));
  EXPECT_TRUE(isPermanentFailure(Error("x", Errc::outside_sync_dir)));
  EXPECT_FALSE(isPermanentFailure(Error("x", Errc::remote_changed)));
  EXPECT_FALSE(isPermanentFailure(Error("x", Errc::timed_out)));
  EXPECT_FALSE(isPermanentFailure(Error::fromErrno("write", ENOSPC)));
}

}  // namespace
}  // namespace quorvel
