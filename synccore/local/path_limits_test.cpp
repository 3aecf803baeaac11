/*
 * Checks the cuts at and inside characters of several lengths, the shortened form of a long path,
 * and the length counted for a sync directory reached through a link.
 */
#include "synccore/local/path_limits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace quorvel {
namespace {

TEST(PathLimitsTest, CutsNeverSplitACharacter) {
  const std::string e = "\xc3\xa9";              // 2 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    size_t max;
    std::string prefix;
    std::string suffix;
  };
  // Where not even one whole character fits, as with 3 bytes for a four-byte one, the result is
  // empty.
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"abcdef", 3, "abc", "def"},
      {"a" + e + "b", 2, "a", "b"},
      {"a" + e + "b", 3, "a" + e, e + "b"},
      {smile + smile, 7, smile, smile},
      {smile + smile, 3, "", ""},
      {"x\xff\xfe\xfd", 2, "x\xff", "\xfe\xfd"},  // not UTF-8: cut anywhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8Prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
    EXPECT_EQ(utf8Suffix(c.text, c.max), c.suffix) << c.text << " " << c.max;
  }
}

TEST(PathLimitsTest, LongPathsAreShortenedForTheLog) {
  EXPECT_EQ(pathForLog("/docs/a.txt"), "/docs/a.txt");
  std::string deep;
  // Twenty elements of 201 bytes each, slash included, make the 4020 bytes expected below.
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(200, 'a' + i);
  const std::string logged = pathForLog(deep);
  EXPECT_LT(logged.size(), 300u);
  EXPECT_TRUE(logged.starts_with(deep.substr(0, 150))) << logged;
  EXPECT_TRUE(logged.ends_with(deep.substr(deep.size() - 60) + " (4020 bytes)")) << logged;
}

TEST(PathLimitsTest, SyncDirectoryLengthCountsItsLinkTarget) {
  testutil::TempDir tmp;
  const std::string real = tmp / std::string(200, 'r');
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), (tmp / "s").c_str()), 0);
  // The link's own path is the shorter one, so the length of its target counts.
  EXPECT_EQ(syncDirPathBytes(tmp / "s"), real.size());
  EXPECT_EQ(syncDirPathBytes(real + "/"), real.size());
  // Nothing exists here to resolve, so the path counts as written.
  EXPECT_EQ(syncDirPathBytes(tmp / "not-yet"), (tmp / "not-yet").size());
}

}  // namespace
}  // namespace quorvel
