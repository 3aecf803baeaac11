#include "synccore/engine/conflict.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "synccore/engine/engine.h"
#include "testutil/scoped_tz.h"

namespace quorvel {
namespace {

using namespace std::chrono;

TEST(ConflictNameTest, NamesAtAFixedLocalTime) {
  ScopedTZ tz("UTC0");
  FakeClock clock(sys_days{2025y / 3 / 7} + 14h + 5min + 9s + 42ms);
  const std::string at = "2025-03-07 14:05:09.042";
  struct Case {
    std::string original;
    std::string want;
  };
  const Case cases[] = {
      {"/docs/report.txt", "/docs/report (conflict - remote - " + at + ").txt"},
      {"/archive.tar.gz", "/archive.tar (conflict - remote - " + at + ").gz"},
      {"/.bashrc", "/ (conflict - remote - " + at + ").bashrc"},
      {"/Makefile", "/Makefile (conflict - remote - " + at + ")"},
      {"/a/b.c/readme", "/a/b.c/readme (conflict - remote - " + at + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateConflictPath(c.original, "remote", clock), c.want) << c.original;
  }
  // Within one millisecond the name repeats; numbered names stay apart.
  EXPECT_EQ(GenerateConflictPath("/docs/report.txt", "remote", clock), cases[0].want);
  EXPECT_EQ(conflictPathAt("/docs/report.txt", "remote", clock.now(), 2),
            "/docs/report (conflict - remote - " + at + ") (2).txt");
  EXPECT_EQ(conflictPathAt("/Makefile", "laptop", clock.now(), 3),
            "/Makefile (conflict - laptop - " + at + ") (3)");
}

}  // namespace
}  // namespace quorvel
