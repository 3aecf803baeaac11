/*
 * Drives the view with made-up time points instead of a running thread, so the delays, rates and
 * clearing are checked without sleeping. One test follows the terminal line, the other the log
 * lines.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

std::optional<TransferProgress> progress(int64_t files, int64_t bytes) {
  return TransferProgress{
      .filesDone = files, .filesTotal = 10, .bytesDone = bytes, .bytesTotal = 10 * 1024};
}

ProgressView::TimePoint at(std::chrono::milliseconds t) {
  return ProgressView::TimePoint{} + t;
}

TEST(ProgressViewTest, TerminalLineIsRewrittenInPlaceAndClearedAtTheEnd) {
  ProgressView view(true);
  EXPECT_FALSE(view.tick(at(0ms), progress(0, 0)));  // short transfers make no noise
  // 1024 bytes in 1 s give 1.0 KiB/s, and the 9 KiB left of 10 KiB take 9 s.
  EXPECT_EQ(view.tick(at(1000ms), progress(1, 1024)),
            "Syncing: 1 of 10 files, 1.0 KiB of 10.0 KiB, 1.0 KiB/s, about 9 s left");
  EXPECT_EQ(view.tick(at(2000ms), progress(2, 2048)),
            "Syncing: 2 of 10 files, 2.0 KiB of 10.0 KiB, 1.0 KiB/s, about 8 s left");
  // A new set of transfers: no rate, so no time left, until it is known.
  EXPECT_EQ(view.tick(at(3000ms), progress(2, 100)), "Syncing: 2 of 10 files, 100 B of 10.0 KiB");
  EXPECT_EQ(view.tick(at(3500ms), std::nullopt), "");  // clears the line
  // The line was cleared by the tick before, so there is nothing left to clear.
  EXPECT_FALSE(view.tick(at(4000ms), std::nullopt));
  EXPECT_FALSE(view.finish());
}

TEST(ProgressViewTest, LogLineEveryFewSecondsOfALongTransfer) {
  ProgressView view(false);
  EXPECT_FALSE(view.tick(at(0ms), progress(0, 0)));
  EXPECT_FALSE(view.tick(at(4500ms), progress(1, 1024)));
  // 1024 bytes over 5 s are 204.8 B/s, shown as 205; the 9216 bytes left take 45 s.
  EXPECT_EQ(view.tick(at(5000ms), progress(1, 1024)),
            "Sync progress: 1 of 10 files, 1.0 KiB of 10.0 KiB, 205 B/s, about 45 s left");
  // Only 4 s after the last line; the next is due at 10 s.
  EXPECT_FALSE(view.tick(at(9000ms), progress(2, 2048)));
  EXPECT_TRUE(view.tick(at(10000ms), progress(2, 2048)));
  EXPECT_FALSE(view.tick(at(10500ms), std::nullopt));
  EXPECT_FALSE(view.finish());
}

}  // namespace
}  // namespace quorvel::cli
