/*
 * Checks that sync paths and directories stay inside the sync directory, lexically and through
 * symbolic links, and that an opened directory notices when its path no longer leads to it. The
 * tests work on a small real tree with links that stay inside, leave or dangle, next to a second
 * directory that stands for everything outside. Refusals are checked by message or error code, and
 * creation is also checked by looking for directories made in the wrong place.
 */
#include "synccore/local/contained_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Builds the tree anew for each test, so a test may rename or remove parts of it without affecting
// the others.
class ContainedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sync_ / "docs/sub");
    fs::create_directories(outside_ / "secret");
    // Links inside the sync directory: one that stays inside, two that leave.
    fs::create_directory_symlink(sync_ / "docs", sync_ / "inner");
    fs::create_directory_symlink(outside_.path(), sync_ / "home");
    // A relative target is resolved from the directory holding the link: from docs, "../.." is the
    // parent of the sync directory. This leads to outside_ only because both temporary directories
    // share that parent.
    fs::create_directory_symlink("../../" + fs::path(outside_.path()).filename().string(),
                                 sync_ / "docs/up");
    // The target is never created, so if "nowhere" later exists in outside_, something made a
    // directory through the link.
    fs::create_directory_symlink(outside_ / "nowhere", sync_ / "dangling");
    sync_.write("file.txt", "x");
  }

  bool existsOutside(const std::string& name) const { return fs::exists(outside_ / name); }

  testutil::TempDir sync_;
  testutil::TempDir outside_;
};

TEST_F(ContainedDirTest, SyncTargetsLexicallyAndThroughLinks) {
  // One sync path and its expected split. A wantLocal of "." stands for the sync directory itself,
  // for which wantDir and wantName stay empty.
  struct Case {
    std::string syncPath;
    std::string wantLocal;  // relative to the sync directory; empty: refused
    std::string wantDir = "";
    std::string wantName = "";
  };
  const Case cases[] = {
      {"/docs/a.txt", "docs/a.txt", "docs", "a.txt"},
      {"//etc/passwd", "etc/passwd", "etc", "passwd"},
      {"/docs/./sub//b.txt", "docs/sub/b.txt", "docs/sub", "b.txt"},
      {"/a/../b.txt", "b.txt", "", "b.txt"},
      {"", "."},
      {"/", "."},
      {"/new/dir/f.txt", "new/dir/f.txt", "new/dir", "f.txt"},
      {"/inner/a.txt", "inner/a.txt", "inner", "a.txt"},  // a link that stays inside
      {"/file.txt/x", "file.txt/x", "file.txt",
       "x"},                          // a file as parent: not this check's business
      {"/home", "home", "", "home"},  // the link itself, not through it
      {"/a/../../x", ""},
      {"/../x", ""},
      {"../x", ""},
      {"/home/a.txt", ""},
      {"/home/secret/new/a.txt", ""},
      {"/docs/up/a.txt", ""},
      {"/inner/up/a.txt", ""},
      {"/dangling/a.txt", ""},
  };
  // Two rows show the limits of the walk. It covers the parent directories but not the last
  // element, so "/home" passes while "/home/a.txt" is refused; and it stops without error at a
  // level that is a file, so "/file.txt/x" passes. "//etc/passwd" loses its leading slashes and
  // lands in etc below the sync directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syncPath);
    auto t = resolveSyncTarget(sync_.path(), c.syncPath);
    if (c.wantLocal.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "path traversal detected: " + c.syncPath);
      EXPECT_TRUE(t.error().is(Errc::outside_sync_dir));
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->localPath, c.wantLocal == "." ? sync_.path() : sync_ / c.wantLocal);
    EXPECT_EQ(t->relDir, c.wantDir);
    EXPECT_EQ(t->name, c.wantName);
  }
}

TEST_F(ContainedDirTest, RelativeSyncDirectory) {
  const std::string cwd = fs::current_path();
  fs::current_path(fs::path(sync_.path()).parent_path());
  const std::string rel = fs::path(sync_.path()).filename();
  auto ok = resolveSyncTarget(rel, "/docs/a.txt");
  auto bad = resolveSyncTarget(rel, "/../x");
  // The working directory belongs to the whole process and is restored before the assertions,
  // since a failing ASSERT_TRUE returns at once and would leave later tests in the wrong place.
  fs::current_path(cwd);
  ASSERT_TRUE(ok);
  // The local path stays relative as given; the absolute form is used for the containment check
  // alone.
  EXPECT_EQ(ok->localPath, rel + "/docs/a.txt");
  EXPECT_FALSE(bad);
}

TEST_F(ContainedDirTest, OpenCreatesLevelsInsideAndNeverOutside) {
  auto made = ContainedDir::open(sync_.path(), "new/deeper", ContainedDir::Missing::Create, "/p");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(sync_ / "new/deeper"));
  // Only the owner's bits are compared, because the umask may take bits for group and others away
  // from the 0755 asked for.
  EXPECT_EQ(fs::status(sync_ / "new").permissions() & fs::perms::owner_all, fs::perms::owner_all);

  auto viaInner = ContainedDir::open(sync_.path(), "inner/sub", ContainedDir::Missing::Fail, "/p");
  EXPECT_TRUE(viaInner);

  // The walk takes relDir uncleaned and refuses ".." as an element. "home/made" is refused at
  // "home", before anything is made below it, and "dangling" because a link that cannot be opened
  // is not replaced by a new directory.
  for (const char* dir : {"home/made", "docs/up/made", "dangling", "../made", "inner/../../made"}) {
    SCOPED_TRACE(dir);
    auto r = ContainedDir::open(sync_.path(), dir, ContainedDir::Missing::Create, "/x/y.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path traversal detected: /x/y.txt");
  }
  EXPECT_FALSE(existsOutside("made"));
  EXPECT_FALSE(existsOutside("nowhere"));

  auto missing = ContainedDir::open(sync_.path(), "absent", ContainedDir::Missing::Fail, "/p");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  // Create makes missing levels but does not replace a file standing where a directory is needed.
  auto notDir = ContainedDir::open(sync_.path(), "file.txt/x", ContainedDir::Missing::Create, "/p");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().is(std::errc::not_a_directory));
}

// Batches that make the same new directories at once all get them: a level
// another thread made between a look and the making is taken as it is.
TEST_F(ContainedDirTest, LevelsMadeByOthersMeanwhileAreTaken) {
  constexpr int kThreads = 8;
  // Each round uses a new path, as threads can only compete over levels that do not exist yet. The
  // loser's mkdirat reports EEXIST, and the walk then opens the level the other thread made.
  for (int round = 0; round < 50; ++round) {
    const std::string dir = fmt::format("r{}/a/b", round);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (!ContainedDir::open(sync_.path(), dir, ContainedDir::Missing::Create, "/p")) {
          ++failures;
        }
      });
    }
    // Joining comes before the assertion: a failing ASSERT_EQ returns, and destroying a thread
    // that is still joinable ends the process.
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0) << dir;
  }
}

// What the user may do to an opened directory before a name is given in it,
// and whether its path still leads to it then.
TEST_F(ContainedDirTest, ADirectoryIsInPlaceWhileItsPathLeadsToIt) {
  const fs::path docs = sync_ / "docs";
  // change runs between opening relDir and checking it; inPlace is the answer expected afterwards.
  struct Case {
    const char* name;
    std::string relDir;
    std::function<void()> change;
    bool inPlace;
  };
  const Case cases[] = {
      {"untouched", "docs", [] {}, true},
      {"opened through a link inside", "inner/sub", [] {}, true},
      {"renamed", "docs", [&] { fs::rename(docs, sync_ / "moved"); }, false},
      {"its parent renamed", "docs/sub", [&] { fs::rename(docs, sync_ / "moved"); }, false},
      {"removed", "docs/sub", [&] { fs::remove(docs / "sub"); }, false},
      {"replaced by a directory", "docs",
       [&] {
         // The old directory is renamed rather than removed, so it keeps its inode and the new
         // docs must have a different one, which is what the check compares.
         fs::rename(docs, sync_ / "moved");
         fs::create_directory(docs);
       },
       false},
      {"replaced by a link out", "docs",
       [&] {
         fs::rename(docs, sync_ / "moved");
         fs::create_directory_symlink(outside_.path(), docs);
       },
       false},
      {"renamed, and a link inside leads to it", "docs",
       [&] {
         fs::rename(docs, sync_ / "moved");
         // The path now goes through a link, but stat follows it to the same device and inode, so
         // the directory counts as in place.
         fs::create_directory_symlink("moved", docs);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_ / "moved");
    fs::remove_all(docs);  // a link goes itself, not what it leads to
    // The link "inner" needs no rebuilding, since it names docs by path and leads to the new
    // directory.
    fs::create_directories(docs / "sub");
    auto dir = ContainedDir::open(sync_.path(), c.relDir, ContainedDir::Missing::Fail, "/d/f.txt");
    ASSERT_TRUE(dir) << dir.error().message();
    c.change();
    // Duplicated after the change on purpose: the copy carries the device and inode recorded at
    // open instead of looking them up again, so it must give the same answer as the original.
    auto copy = dir->duplicate();
    ASSERT_TRUE(copy);
    for (const ContainedDir* d : {&*dir, &*copy}) {
      auto r = d->checkInPlace("/d/f.txt");
      EXPECT_EQ(bool(r), c.inPlace);
      if (!r) {
        EXPECT_TRUE(r.error().is(Errc::moved_meanwhile));
        EXPECT_EQ(r.error().message(), "directory of /d/f.txt moved meanwhile");
      }
    }
  }
}

// Links are judged against the kernel's name for the opened sync directory, not the name it was
// given by. Compared with holder/link, the real path behind "inner" would look outside and be
// refused.
TEST_F(ContainedDirTest, ASyncDirectoryThatIsALinkIsFine) {
  testutil::TempDir holder;
  fs::create_directory_symlink(sync_.path(), holder / "link");
  auto t = resolveSyncTarget(holder / "link", "/inner/a.txt");
  EXPECT_TRUE(t);
  EXPECT_FALSE(resolveSyncTarget(holder / "link", "/home/a.txt"));
  EXPECT_TRUE(ContainedDir::open(holder / "link", "docs/sub", ContainedDir::Missing::Fail, "/p"));
}

}  // namespace
}  // namespace quorvel
