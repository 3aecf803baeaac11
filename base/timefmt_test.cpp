#include "base/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(TimeFormatTest, Rfc3339WithLocalOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1773700425)) +
                 std::chrono::milliseconds(999);
  {
    ScopedTZ utc("UTC");
    EXPECT_EQ(rfc3339Local(t), "2026-03-16T22:33:45Z");
  }
  {
    ScopedTZ cet("CET-1");
    EXPECT_EQ(rfc3339Local(t), "2026-03-16T23:33:45+01:00");
  }
  {
    ScopedTZ nfld("NST+3:30");
    EXPECT_EQ(rfc3339Local(t), "2026-03-16T19:03:45-03:30");
  }
}

}  // namespace
}  // namespace quorvel
