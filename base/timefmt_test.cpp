/*
 * Pins both output forms and the parser around one moment, 7 March 2025 14:05:09 UTC. The
 * formatters follow TZ, so a scoped object sets the zone wherever they are called; otherwise the
 * results would depend on the machine.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "testutil/scoped_tz.h"

namespace quorvel {
namespace {

using namespace std::chrono;

TEST(TimeFormatTest, Rfc3339WithTheLocalOffset) {
  // 2025-03-07T14:05:09.999Z: whole seconds, never rounded up.
  const system_clock::time_point t = sys_days{2025y / 3 / 7} + 14h + 5min + 9s + 999ms;
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(formatRfc3339(t), "2025-03-07T14:05:09Z");
    EXPECT_EQ(formatConflictTimestamp(t), "2025-03-07 14:05:09.999");
  }
  {
    // POSIX TZ strings count hours west of UTC as positive, so the minus sign means east.
    ScopedTZ tz("XST-5:30");  // 5 h 30 min east of UTC
    EXPECT_EQ(formatRfc3339(t), "2025-03-07T19:35:09+05:30");
  }
  {
    ScopedTZ tz("YST3");  // 3 h west
    EXPECT_EQ(formatRfc3339(t), "2025-03-07T11:05:09-03:00");
    // Fifteen hours earlier is 23:05:09 UTC on 6 March, and three hours west of UTC the clock then
    // shows 20:05:09.
    EXPECT_EQ(formatConflictTimestamp(t - 15h), "2025-03-06 20:05:09.999");
  }
}

TEST(TimeFormatTest, Rfc3339ReadsBackAnyOffsetAndFraction) {
  const system_clock::time_point t = sys_days{2025y / 3 / 7} + 14h + 5min + 9s;
  const struct {
    const char* text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2025-03-07T14:05:09Z", t},
      {"2025-03-07T19:35:09+05:30", t},
      {"2025-03-07T11:05:09-03:00", t},
      {"2025-03-07T14:05:09.042Z", t + 42ms},
      {"2025-03-07T14:05:09.000000001Z", t + 1ns},
      {"2025-03-07 14:05:09Z", std::nullopt},
      {"2025-03-07T14:05:09", std::nullopt},
      {"2025-13-07T14:05:09Z", std::nullopt},
      {"2025-03-07T14:05:09+0530", std::nullopt},
      {"2025-03-07T14:05:09Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.want) << c.text;
  ScopedTZ tz("XST-5:30");
  // The text 19:35:09+05:30 must lead back to the same instant; t has whole seconds, which is all
  // formatRfc3339() keeps.
  EXPECT_EQ(parseRfc3339(formatRfc3339(t)), t);
}

}  // namespace
}  // namespace quorvel
