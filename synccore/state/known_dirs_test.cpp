/*
 * Checks that parents come and go with their directories as intended, that a saved set can be
 * loaded again, and that a damaged file yields an empty set.
 */
#include "synccore/state/known_dirs.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace quorvel {
namespace {

TEST(KnownDirsTest, AddsWithParentsRemovesWithChildrenAndOutlivesAReload) {
  testutil::TempDir dir;
  KnownDirs known(dir.path());
  known.add("/a/b/c");
  known.add("/x/");
  EXPECT_EQ(known.all(), (std::set<std::string>{"/a", "/a/b", "/a/b/c", "/x"}));
  known.remove("/a/b");
  EXPECT_EQ(known.all(), (std::set<std::string>{"/a", "/x"}));
  ASSERT_TRUE(known.Save());

  KnownDirs again(dir.path());
  again.Load();
  EXPECT_EQ(again.all(), (std::set<std::string>{"/a", "/x"}));
  EXPECT_TRUE(again.contains("/x"));
  EXPECT_FALSE(again.contains("/a/b"));
}

TEST(KnownDirsTest, AFileNotReadWholeKnowsNothing) {
  testutil::TempDir dir;
  // An array with a number in it, an array cut short, JSON that is not an array, and no JSON at
  // all; in the first, the good "/a" must be dropped too.
  for (const std::string text : {"[\"/a\", 7]", "[\"/a\"", "{}", "garbage"}) {
    SCOPED_TRACE(text);
    dir.write(".quorvel/known_dirs.json", text);
    KnownDirs known(dir.path());
    known.Load();
    EXPECT_TRUE(known.all().empty());
  }
}

}  // namespace
}  // namespace quorvel
