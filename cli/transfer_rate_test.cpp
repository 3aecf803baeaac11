#include "cli/transfer_rate.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// Takes a sample of bytes done at t0 + at.
void take(TransferRate& rate, std::chrono::milliseconds at, int64_t done, int64_t total = 10'000) {
  rate.sample(TransferRate::TimePoint{} + at,
              TransferProgress{.bytesDone = done, .bytesTotal = total});
}

TEST(TransferRateTest, SpeedOverTheWindowStartingAgainWithNewTransfers) {
  TransferRate rate;
  take(rate, 0ms, 0);
  EXPECT_FALSE(rate.bytesPerSecond());  // one sample
  take(rate, 500ms, 100);
  EXPECT_FALSE(rate.bytesPerSecond());  // less than a second
  take(rate, 2s, 1000);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond().value(), 500);

  // Samples older than the window (20 s) go, but for the one spanning it.
  take(rate, 10s, 1000);
  take(rate, 40s, 4000);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond().value(), 3000.0 / 30);

  // Fewer bytes done than before: a new set of transfers.
  take(rate, 41s, 200, 500);
  EXPECT_FALSE(rate.bytesPerSecond());
  take(rate, 43s, 400, 500);
  EXPECT_DOUBLE_EQ(rate.bytesPerSecond().value(), 100);

  // No transfer: nothing until two samples again.
  rate.sample(TransferRate::TimePoint{} + 44s, std::nullopt);
  EXPECT_FALSE(rate.bytesPerSecond());
  take(rate, 46s, 0);
  EXPECT_FALSE(rate.bytesPerSecond());
}

}  // namespace
}  // namespace quorvel::cli
