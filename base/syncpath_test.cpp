/*
 * Checks the path helpers against fixed inputs, with rooted and relative paths side by side
 * because ".." behaves differently at their start.
 */
#include "base/syncpath.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SyncPathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../x", "/x"}, {"a/../../x", "../x"}, {"./", "."},
      {"/a/b/..", "/a"}, {"a/..", "."},   {"..", ".."},          {"/a/../../b/c", "/b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(SyncPathTest, DirAndBase) {
  EXPECT_EQ(pathDir("/docs/a.txt"), "/docs");
  EXPECT_EQ(pathDir("/a.txt"), "/");
  EXPECT_EQ(pathDir("a.txt"), ".");
  // The piece before the file name is "/a//b/../c/", so this also shows that pathDir() cleans its
  // result.
  EXPECT_EQ(pathDir("/a//b/../c/d.txt"), "/a/c");
  EXPECT_EQ(pathBase("/docs/a.txt"), "a.txt");
  EXPECT_EQ(pathBase("/docs/"), "docs");
  EXPECT_EQ(pathBase("a"), "a");
  EXPECT_EQ(pathBase("/"), "/");
}

}  // namespace
}  // namespace quorvel
