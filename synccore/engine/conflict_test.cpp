/*
 * Checks conflict copy names in both directions: building them from a path, username, time and
 * number, and reading them back. Two tests compare built names byte for byte, at ordinary lengths
 * and around the 255-byte limit. The other two cover isConflictCopyName, which needs the original
 * path, and splitConflictName, which has only the name. Stamps are in local time, so the tests
 * that spell out a built name pin the time zone first.
 */
#include "synccore/engine/conflict.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/syncpath.h"
#include "base/timefmt.h"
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
  // The name splits at its last dot, so archive.tar.gz keeps .tar in the stem, and .bashrc is all
  // extension with an empty stem. The dot in /a/b.c belongs to a directory and must not count.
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
  // The number follows the label's closing parenthesis and stays before the extension, so the copy
  // keeps its file type.
  EXPECT_EQ(conflictPathAt("/docs/report.txt", "remote", clock.now(), 2),
            "/docs/report (conflict - remote - " + at + ") (2).txt");
  EXPECT_EQ(conflictPathAt("/Makefile", "laptop", clock.now(), 3),
            "/Makefile (conflict - laptop - " + at + ") (3)");
}

TEST(ConflictNameTest, LongNamesAreShortenedToFit) {
  ScopedTZ tz("UTC0");
  const auto t = sys_days{2025y / 3 / 7} + 14h + 5min + 9s + 42ms;
  // 46 bytes, which leaves 255 - 46 = 209 for stem and extension together.
  const std::string label = " (conflict - remote - 2025-03-07 14:05:09.042)";
  const std::string e = "\xc3\xa9";         // two bytes
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string accented;
  std::string euros;
  // Both stems come to 234 bytes, 117 * 2 and 78 * 3.
  for (int i = 0; i < 117; ++i) accented += e;
  for (int i = 0; i < 78; ++i) euros += euro;
  struct Case {
    std::string base;
    int n;
    std::string want;  // the copy's name
  };
  // With .txt the stem gets 209 - 4 = 205 bytes, and " (2)" takes four more, leaving 201. Two-byte
  // characters cannot fill 205 and stop at 204; .md leaves 206, where 68 three-byte characters
  // also end at 204. The 241-byte extension alone exceeds 209, so the stem goes entirely. The last
  // name is 250 bytes and fits.
  const Case cases[] = {
      // 234 bytes: the stem gives way, label and extension stay.
      {std::string(230, 'a') + ".txt", 1, std::string(205, 'a') + label + ".txt"},
      {std::string(230, 'a') + ".txt", 2, std::string(201, 'a') + label + " (2).txt"},
      // Never inside a character: 204 bytes of the stem would cut one.
      {accented + ".txt", 1, accented.substr(0, 204) + label + ".txt"},
      {euros + ".md", 1, euros.substr(0, 204) + label + ".md"},
      // An extension too long for any stem loses its end instead.
      {"." + std::string(240, 'x'), 1, label + "." + std::string(208, 'x')},
      // Short enough: unchanged.
      {std::string(200, 'a') + ".txt", 1, std::string(200, 'a') + label + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string path = conflictPathAt("/docs/" + c.base, "remote", t, c.n);
    ASSERT_TRUE(path.starts_with("/docs/")) << path;
    const std::string name = path.substr(6);
    EXPECT_EQ(name, c.want) << c.base;
    EXPECT_LE(name.size(), 255u) << c.base;
    // Recognition rebuilds the name through the same shortening, so a cut stem must still match
    // its full original.
    EXPECT_TRUE(isConflictCopyName("/docs/" + c.base, "remote", name)) << c.base;
  }
}

TEST(ConflictNameTest, CopyNamesAreToldAgain) {
  const std::string at = "2025-03-07 14:05:09.042";
  struct Case {
    std::string original;
    std::string name;
    bool copy;
  };
  // A refused suffix such as (1), (02) or (draft) leaves the label ending at the stamp's
  // parenthesis, and the name rebuilt from it lacks that suffix and differs. In the copy of a
  // copy, the original's stem contains a label itself.
  const Case cases[] = {
      {"/docs/report.txt", "report (conflict - remote - " + at + ").txt", true},
      {"/docs/report.txt", "report (conflict - remote - " + at + ") (12).txt", true},
      {"/.bashrc", " (conflict - remote - " + at + ").bashrc", true},
      {"/Makefile", "Makefile (conflict - remote - " + at + ")", true},
      {"/a (conflict - remote - " + at + ").txt",
       "a (conflict - remote - " + at + ") (conflict - remote - " + at + ").txt", true},
      {"/docs/report.txt", "report.txt", false},
      {"/docs/report.txt", "other (conflict - remote - " + at + ").txt", false},
      {"/docs/report.txt", "report (conflict - laptop - " + at + ").txt", false},
      {"/docs/report.txt", "report (conflict - remote - 2025-03-07 14:05:09).txt", false},
      {"/docs/report.txt", "report (conflict - remote - " + at + ") (draft).txt", false},
      {"/docs/report.txt", "report (conflict - remote - " + at + ").md", false},
      {"/docs/report.txt", "report (conflict - remote - " + at + ").txt.bak", false},
      // Numbers that conflictPathAt never gives, and a date that does not exist.
      {"/docs/report.txt", "report (conflict - remote - " + at + ") (1).txt", false},
      {"/docs/report.txt", "report (conflict - remote - " + at + ") (02).txt", false},
      {"/docs/report.txt", "report (conflict - remote - 2025-02-30 14:05:09.042).txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConflictCopyName(c.original, "remote", c.name), c.copy) << c.name;
  }
}

// A name read back into its parts; a long one may have lost the end of its
// stem, and only a candidate original can tell which file it belongs to.
TEST(ConflictNameTest, NamesSplitIntoTheirParts) {
  const auto t = std::chrono::system_clock::from_time_t(1741352709);
  // 250 bytes, within the limit until a label is added. The label here takes 52, so the stem is
  // cut to 199 bytes, to 195 for number 2 and to 194 for number 13.
  const std::string original = std::string(246, 'x') + ".txt";
  for (const int n : {1, 2, 13}) {
    const std::string name = pathBase(conflictPathAt("/" + original, "bob - laptop", t, n));
    const auto parts = splitConflictName(name);
    ASSERT_TRUE(parts) << name;
    // The text after the first " - " is no timestamp, so the search moves on to the next
    // separator.
    EXPECT_EQ(parts->username, "bob - laptop");
    // Both sides use the process's time zone, so none has to be pinned.
    EXPECT_EQ(parts->stamp, formatConflictTimestamp(t));
    EXPECT_EQ(parts->number, n);
    EXPECT_EQ(parts->ext, ".txt");
    EXPECT_TRUE(parts->mayBeShortened);
    EXPECT_TRUE(original.starts_with(parts->stem) && parts->stem.size() < 246) << name;
    EXPECT_TRUE(isConflictCopyName("/" + original, "bob - laptop", name)) << name;
  }
  const auto plain = splitConflictName("a.b (conflict - remote - 2025-03-07 14:05:09.042).c");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stem, "a.b");
  EXPECT_EQ(plain->ext, ".c");
  // The name has 51 bytes; the flag is set from 252.
  EXPECT_FALSE(plain->mayBeShortened);
  // The label ends before (1), which leaves " (1).c" as the extension; that does not begin with a
  // dot, so the name is refused.
  EXPECT_FALSE(splitConflictName("a (conflict - remote - 2025-03-07 14:05:09.042) (1).c"));
}

}  // namespace
}  // namespace quorvel
