#include "synccore/local/empty_dirs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(RemoveEmptyDirectoryTree, RemovesOnlyTreesOfEmptyDirectories) {
  testutil::TempDir dir;
  fs::create_directories(dir / "empty/a/b");
  fs::create_directories(dir / "empty/c");
  EXPECT_TRUE(removeEmptyDirectoryTree(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));

  // Anything below keeps the whole tree: a file deep down, a link, even a
  // link to an empty directory.
  dir.write("file-deep/a/b/keep.txt", "x");
  fs::create_directories(dir / "link/sub");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link/sub/to");
  fs::create_directories(dir / "elsewhere");
  for (const char* kept : {"file-deep", "link"}) {
    EXPECT_FALSE(removeEmptyDirectoryTree(dir / kept)) << kept;
    EXPECT_TRUE(fs::is_directory(dir / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(dir / "file-deep/a/b/keep.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));

  // Not a directory, nothing there, or a link to a directory: left alone.
  dir.write("plain", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "dirlink");
  for (const char* other : {"plain", "missing", "dirlink"}) {
    EXPECT_FALSE(removeEmptyDirectoryTree(dir / other)) << other;
  }
  EXPECT_TRUE(fs::exists(dir / "plain"));
  EXPECT_TRUE(fs::is_symlink(dir / "dirlink"));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
}

}  // namespace
}  // namespace quorvel
