#include "synccore/local/ignore_file.h"

#include <gtest/gtest.h>

#include "synccore/local/diff.h"
#include "synccore/local/merkle.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using testutil::TempDir;

struct Case {
  const char* rules;
  const char* path;
  bool isDir;
  bool ignored;
};

TEST(IgnoreFileTest, PatternsAndPaths) {
  const Case cases[] = {
      // A name at any depth; '*' and '?' stay within one name.
      {"*.o", "/main.o", false, true},
      {"*.o", "/src/deep/main.o", false, true},
      {"*.o", "/main.oo", false, false},
      {"*.o", "/dir.o/file.c", false, true},  // the directory matches
      {"?.txt", "/a.txt", false, true},
      {"?.txt", "/ab.txt", false, false},
      {"[a-c]x", "/bx", false, true},
      {"[!a-c]x", "/bx", false, false},
      {"[!a-c]x", "/dx", false, true},
      {"[oops", "/[oops", false, true},  // an unclosed set is a plain '['
      // A leading or inner '/' anchors at the root.
      {"/TODO", "/TODO", false, true},
      {"/TODO", "/docs/TODO", false, false},
      {"docs/*.pdf", "/docs/a.pdf", false, true},
      {"docs/*.pdf", "/docs/sub/a.pdf", false, false},
      {"docs/*.pdf", "/x/docs/a.pdf", false, false},
      // A trailing '/' matches directories only, and whatever is below them.
      {"build/", "/build", true, true},
      {"build/", "/build", false, false},
      {"build/", "/app/build/out/x.bin", false, true},
      // "**" as a whole element.
      {"**/cache", "/cache", true, true},
      {"**/cache", "/a/b/cache", false, true},
      {"docs/**/*.pdf", "/docs/a.pdf", false, true},
      {"docs/**/*.pdf", "/docs/x/y/a.pdf", false, true},
      {"logs/**", "/logs/2026/a.log", false, true},
      {"logs/**", "/logs", true, false},
      {"a**b", "/a/xb", false, false},  // not a whole element: as '*'
      // The last match decides; '!' includes again, but not below an
      // ignored directory.
      {"*.log\n!keep.log", "/keep.log", false, false},
      {"*.log\n!keep.log", "/other.log", false, true},
      {"!keep.log\n*.log", "/keep.log", false, true},
      {"tmp/\n!tmp/keep.txt", "/tmp/keep.txt", false, true},
      {"tmp/*\n!tmp/keep.txt", "/tmp/keep.txt", false, false},
      // Comments, blanks, escapes, line ends.
      {"# *.txt\n\n   \n", "/a.txt", false, false},
      {"\\#notes", "/#notes", false, true},
      {"\\!bang", "/!bang", false, true},
      {"*.tmp2   \r\nx", "/a.tmp2", false, true},
      {"a\\*b", "/a*b", false, true},
      {"a\\*b", "/axb", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoreFile::Parse(c.rules).ignores(c.path, c.isDir), c.ignored)
        << "rules '" << c.rules << "' path " << c.path << (c.isDir ? " (dir)" : "");
  }
  EXPECT_FALSE(IgnoreFile().ignores("/anything", false));
  EXPECT_TRUE(IgnoreFile::Parse("# only a comment\n").empty());
}

// The scan and the local Merkle tree leave out the same paths, and do not
// look into an ignored directory at all.
TEST(IgnoreFileTest, ScanAndMerkleLeaveIgnoredPathsOut) {
  TempDir sync;
  sync.write(".quorvelignore", "build/\n*.o\n!keep.o\n");
  sync.write("src/a.c", "a");
  sync.write("src/a.o", "object");
  sync.write("src/keep.o", "kept");
  sync.write("build/out/bin", "binary");
  const IgnoreFile ignore = IgnoreFile::Load(sync.path());
  ASSERT_FALSE(ignore.empty());

  const LocalScan scan = scanLocalTree(sync.path(), nullptr, &ignore);
  LocalFileHashes expected = scanLocalFiles(sync.path());
  expected.erase("/src/a.o");
  expected.erase("/build/out/bin");
  EXPECT_EQ(scan.Files, expected);
  EXPECT_TRUE(scan.Files.contains("/.quorvelignore"));
  EXPECT_TRUE(scan.Files.contains("/src/keep.o"));

  // The same tree without the ignored files hashes alike.
  auto withRules = BuildLocalMerkleTree(sync.path(), nullptr, &ignore);
  ASSERT_TRUE(withRules);
  std::filesystem::remove(sync.path() + "/src/a.o");
  std::filesystem::remove_all(sync.path() + "/build");
  auto without = BuildLocalMerkleTree(sync.path());
  ASSERT_TRUE(without);
  EXPECT_EQ(withRules->MerkleHash, without->MerkleHash);
}

}  // namespace
}  // namespace quorvel
