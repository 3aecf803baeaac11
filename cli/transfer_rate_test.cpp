#include "cli/transfer_rate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/daemon_status.h"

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

TEST(TimeLeftTest, BytesLeftOverTheRateOnceItIsKnown) {
  struct Case {
    int64_t done, total;
    std::optional<double> rate;
    std::optional<std::chrono::seconds> left;
    const char* shown;  // formatTransfer's tail after the rate; "" for none
  };
  const Case cases[] = {
      {0, 1000, std::nullopt, std::nullopt, ""},  // rate not known yet
      {0, 1000, 0.0, std::nullopt, ""},           // nothing ended yet
      {1000, 1000, 10.0, std::nullopt, ""},       // nothing left
      {500, 1000, 10.0, 50s, ", about 50 s left"},
      {0, 1001, 1000.0, 2s, ", about 2 s left"},  // rounded up
      {0, 60, 1.0, 60s, ", about 1 min left"},
      {0, 89, 1.0, 89s, ", about 1 min left"},  // minutes to the nearest
      {0, 90, 1.0, 90s, ", about 2 min left"},
      {0, 3600, 1.0, 3600s, ", about 1 h left"},
      {0, 3 * 3600 + 5 * 60, 1.0, 11100s, ", about 3 h 5 min left"},
      {0, 48 * 3600, 1.0, 48h, ", about 48 h left"},
      {0, 48 * 3600 + 1, 1.0, std::nullopt, ""},  // too far to say
      {0, 1'000'000'000'000, 1e-9, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} at {}", c.done, c.total, c.rate.value_or(-1)));
    const TransferProgress p{
        .filesDone = 0, .filesTotal = 2, .bytesDone = c.done, .bytesTotal = c.total};
    EXPECT_EQ(timeLeft(p, c.rate), c.left);
    EXPECT_EQ(formatTransfer(p, c.rate), formatProgress(p, c.rate) + c.shown);
  }
}

}  // namespace
}  // namespace quorvel::cli
