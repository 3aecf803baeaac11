/*
 * Checks withRetry by handing it functions that fail to order, then comparing the calls made, the
 * waits asked of a FakeClock, the captured log lines and the error returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "synccore/engine.h"
#include "synccore/logger.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// fn fails `failures` times with "boom N", then succeeds.
struct Flaky {
  int failures;
  int calls = 0;
  Result<> operator()() {
    ++calls;
    // calls is raised first, so messages count from 1: with failures = 1 the first call gives
    // "boom 1" and the second succeeds.
    if (calls <= failures) return fail(errorf("boom {}", calls));
    return {};
  }
};

// maxRetries counts the repeats after the first call, so 3 allows four calls with waits of 1, 2
// and 4 s between them. The last failure is returned, not logged or waited on.
TEST(WithRetryTest, AttemptsWaitsAndLines) {
  struct Case {
    int maxRetries;
    int failures;
    int wantCalls;
    std::vector<std::chrono::nanoseconds> wantSleeps;
    std::vector<std::string> wantLines;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {3,
       100,
       4,
       {1s, 2s, 4s},
       {"Retry 1/3 after 1s: boom 1", "Retry 2/3 after 2s: boom 2", "Retry 3/3 after 4s: boom 3"},
       "boom 4"},
      {3, 1, 2, {1s}, {"Retry 1/3 after 1s: boom 1"}, ""},
      {3, 0, 1, {}, {}, ""},
      {0, 100, 1, {}, {}, "boom 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxRetries=" << c.maxRetries << " failures=" << c.failures);
    FakeClock clock;
    log::Capture logs;
    Flaky fn{c.failures};
    // std::function would copy fn and leave its calls at 0 here; std::ref makes withRetry count in
    // this object.
    Result<> r = withRetry(c.maxRetries, std::ref(fn), clock);
    EXPECT_EQ(fn.calls, c.wantCalls);
    EXPECT_EQ(clock.sleeps(), c.wantSleeps);
    std::vector<std::string> lines;
    for (const log::Record& rec : logs.records()) {
      EXPECT_EQ(rec.level, log::Level::Info);
      lines.push_back(rec.msg);
    }
    EXPECT_EQ(lines, c.wantLines);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    }
  }
}

TEST(WithRetryTest, PermanentFailuresAreNotRepeated) {
  // The server's refusal of a stale write, and a path that leads out of the
  // sync directory.
  for (const Errc code : {Errc::remote_changed, Errc::outside_sync_dir}) {
    SCOPED_TRACE(make_error_code(code).message());
    FakeClock clock;
    int calls = 0;
    Result<> r = withRetry(
        3,
        [&]() -> Result<> {
          ++calls;
          // The code sits beneath a wrapping message, so withRetry has to recognise it through the
          // wrap.
          return fail(wrapf(Error("refused", code), "upload"));
        },
        clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(code));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

}  // namespace
}  // namespace quorvel
