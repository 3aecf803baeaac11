#include "synccore/local/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// A failed build is recorded as a test failure and gives an empty node, so the calling test still
// runs on. The error text is only asked for when the expectation fails.
LocalMerkleNode build(const std::string& dir, const LocalFileHashes* known = nullptr) {
  auto node = BuildLocalMerkleTree(dir, known);
  EXPECT_TRUE(node) << node.error().message();
  return node ? *node : LocalMerkleNode{};
}

// The expected hashes below are formed from the recipe's text lines, never
// by the code under test.
TEST(MerkleTest, EmptyDirectory) {
  TempDir dir;
  const LocalMerkleNode root = build(dir.path());
  EXPECT_EQ(root.Path, "/");
  // With no entries there are no lines to join, so this is the hash of empty input.
  EXPECT_EQ(root.MerkleHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(root.Children.empty());
}

TEST(MerkleTest, SingleFile) {
  TempDir dir;
  dir.write("a.txt", "hello\n");
  const std::string h = sha256Hex("hello\n");
  // The joining "\n" stands only between lines, so a single line is hashed without one at its end.
  EXPECT_EQ(build(dir.path()).MerkleHash, sha256Hex("f:a.txt:" + h));
}

TEST(MerkleTest, DirectoryLinesSortBeforeFileLines) {
  TempDir dir;
  dir.write("a.txt", "A");
  dir.write("docs/b.txt", "B");
  dir.write("docs/sub/c.txt", "C");
  // Worked from the inside out, because the line of a directory holds the finished hash of that
  // directory.
  const std::string sub = sha256Hex("f:c.txt:" + sha256Hex("C"));
  // "d" sorts below "f", so the line of sub comes before that of b.txt although b.txt is the
  // smaller name.
  const std::string docs = sha256Hex("d:sub:" + sub + "\nf:b.txt:" + sha256Hex("B"));
  const LocalMerkleNode root = build(dir.path());
  EXPECT_EQ(root.MerkleHash, sha256Hex("d:docs:" + docs + "\nf:a.txt:" + sha256Hex("A")));
  ASSERT_EQ(root.Children.size(), 1u);
  EXPECT_EQ(root.Children[0].Path, "/docs");
  EXPECT_EQ(root.Children[0].MerkleHash, docs);
  ASSERT_EQ(root.Children[0].Children.size(), 1u);
  EXPECT_EQ(root.Children[0].Children[0].Path, "/docs/sub");
  EXPECT_EQ(root.Children[0].Children[0].MerkleHash, sub);

  // A subtree on its own keeps its paths relative to the given root.
  auto docsNode = buildLocalMerkleDir(dir.path(), dir / "docs");
  ASSERT_TRUE(docsNode);
  EXPECT_EQ(docsNode->Path, "/docs");
  EXPECT_EQ(docsNode->MerkleHash, docs);
}

// Sorted by name alone, "a" would come before "a.b". The lines "f:a:" and "f:a.b:" first differ in
// their fourth byte, which reverses that order.
TEST(MerkleTest, WholeLinesAreSorted) {
  TempDir dir;
  dir.write("a", "1");
  dir.write("a.b", "2");
  // "." sorts below ":", so the line of a.b comes first.
  EXPECT_EQ(build(dir.path()).MerkleHash,
            sha256Hex("f:a.b:" + sha256Hex("2") + "\nf:a:" + sha256Hex("1")));
}

TEST(MerkleTest, IgnoredAndUnhashableEntriesCountAsAbsent) {
  TempDir dir;
  dir.write("x/.DS_Store", "junk");
  dir.write("x/.git/config", "junk");
  dir.write("x/cache.tmp", "junk");
  // The target does not exist, so there is no content to hash and the entry is left out without
  // failing the build.
  fs::create_symlink("nowhere", dir / "x/dangling");
  fs::create_symlink("..", dir / "x/up");  // a link to a directory is not followed
  dir.write("y/target.txt", "T");
  fs::create_symlink("target.txt", dir / "y/link");

  // Everything in x is left out, yet x itself still counts: it keeps its line in the root, with
  // the hash of an empty directory.
  const std::string empty(kEmptySha256);
  // A link to a file is hashed by the content it leads to, under the link's own name.
  const std::string y = sha256Hex("f:link:" + sha256Hex("T") + "\nf:target.txt:" + sha256Hex("T"));
  const LocalMerkleNode root = build(dir.path());
  EXPECT_EQ(root.MerkleHash, sha256Hex("d:x:" + empty + "\nd:y:" + y));
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_TRUE(root.Children[0].Children.empty());
}

TEST(MerkleTest, RenameChangesAncestorsAndTouchDoesNot) {
  TempDir dir;
  dir.write("top/mid/f.txt", "content");
  dir.write("other/g.txt", "g");
  const LocalMerkleNode before = build(dir.path());

  // Neither the time nor the mode is part of a line. The file stays readable for its owner,
  // because the next build has to hash it again.
  fs::last_write_time(dir / "top/mid/f.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::permissions(dir / "top/mid/f.txt", fs::perms::owner_read);
  EXPECT_EQ(build(dir.path()).MerkleHash, before.MerkleHash);

  fs::rename(dir / "top/mid/f.txt", dir / "top/mid/renamed.txt");
  const LocalMerkleNode after = build(dir.path());
  EXPECT_NE(after.MerkleHash, before.MerkleHash);
  // Children are ordered by name, so /other is at index 0 and /top at index 1.
  EXPECT_NE(after.Children[1].MerkleHash, before.Children[1].MerkleHash);  // /top
  EXPECT_NE(after.Children[1].Children[0].MerkleHash, before.Children[1].Children[0].MerkleHash);
  EXPECT_EQ(after.Children[0].MerkleHash, before.Children[0].MerkleHash);  // /other
}

// The child counts are compared before the loop, which keeps the index valid in both lists.
bool sameTree(const LocalMerkleNode& a, const LocalMerkleNode& b) {
  if (a.Path != b.Path || a.MerkleHash != b.MerkleHash || a.Children.size() != b.Children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Children.size(); ++i) {
    if (!sameTree(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MerkleTest, PrecomputedHashesGiveTheSameTreeWithoutRereading) {
  TempDir dir;
  dir.write("a.txt", "A");
  dir.write("docs/b.txt", "B");
  dir.write("docs/.git/c", "C");
  dir.write(".quorvel/state", "S");
  fs::create_symlink("../a.txt", dir / "docs/link");

  const LocalFileHashes scan = scanLocalFiles(dir.path());
  EXPECT_TRUE(sameTree(build(dir.path(), &scan), build(dir.path())));

  // A known hash is taken as it is, without reading the file; files the map
  // does not hold (say, created after the scan) are hashed on the spot.
  const LocalFileHashes known = {{"/a.txt", "KNOWN"}};
  const std::string docs = sha256Hex("f:b.txt:" + sha256Hex("B") + "\nf:link:" + sha256Hex("A"));
  EXPECT_EQ(build(dir.path(), &known).MerkleHash, sha256Hex("d:docs:" + docs + "\nf:a.txt:KNOWN"));

  // A lookup stands for the map alike, asked by the same sync paths.
  std::vector<std::string> asked;
  const auto lookup = [&](const std::string& path, std::string& hash) {
    asked.push_back(path);
    if (path != "/a.txt") return false;
    hash = "KNOWN";
    return true;
  };
  auto looked = BuildLocalMerkleTreeFrom(dir.path(), lookup);
  ASSERT_TRUE(looked.has_value()) << looked.error().message();
  EXPECT_EQ(looked->MerkleHash, build(dir.path(), &known).MerkleHash);
  EXPECT_EQ(sorted(asked), (std::vector<std::string>{"/a.txt", "/docs/b.txt", "/docs/link"}));
}

// Copies paths and hashes unchanged, so comparing a tree with its own copy finds nothing.
MerkleNode toRemote(const LocalMerkleNode& local) {
  MerkleNode out{.FolderID = "id" + local.Path, .Path = local.Path, .MerkleHash = local.MerkleHash};
  for (const auto& child : local.Children) out.Children.push_back(toRemote(child));
  return out;
}

TEST(MerkleTest, CollectChangedPaths) {
  TempDir dir;
  dir.write("docs/a.txt", "a");
  dir.write("docs/sub/b.txt", "b");
  dir.write("pics/c.jpg", "c");
  const LocalMerkleNode base = build(dir.path());
  const MerkleNode remote = toRemote(base);

  EXPECT_TRUE(CollectChangedPaths(base, remote).empty());

  // A directory only on this side, at the top.
  dir.write("new/x.txt", "x");
  EXPECT_EQ(CollectChangedPaths(build(dir.path()), remote), std::vector<std::string>{"/new"});
  // Takes the tree back to the state of base before the next case.
  fs::remove_all(dir / "new");

  // A directory only on the server: the server parent's path and the name.
  MerkleNode withExtra = remote;
  // The root's hash has to change too, since equal hashes end the comparison before the children
  // are looked at.
  withExtra.MerkleHash = "different";
  withExtra.Children.push_back(MerkleNode{.Path = "/x", .MerkleHash = "hx"});
  // The parent's path "/" plus "/" plus the name x gives two slashes; the child's own Path "/x" is
  // not used.
  EXPECT_EQ(CollectChangedPaths(base, withExtra), std::vector<std::string>{"//x"});

  // Only a file of /docs changed.
  dir.write("docs/a.txt", "changed");
  EXPECT_EQ(CollectChangedPaths(build(dir.path()), remote), std::vector<std::string>{"/docs"});

  // /docs/sub differs too: only the deepest directories are named.
  dir.write("docs/sub/b.txt", "changed");
  // docs/a.txt still has its changed text, yet /docs is not listed once a directory below it is.
  dir.write("pics/d.jpg", "d");
  EXPECT_EQ(sorted(CollectChangedPaths(build(dir.path()), remote)),
            (std::vector<std::string>{"/docs/sub", "/pics"}));
}

}  // namespace
}  // namespace quorvel
