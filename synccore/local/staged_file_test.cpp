#include "synccore/local/staged_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "synccore/testing/test_files.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  ContainedDir top() {
    return ContainedDir::open(sync_.path(), "", ContainedDir::Missing::Create, "/").value();
  }
  // Stages content, claiming it hashes to `claimed`.
  Result<StagedFile> stage(const std::string& content, const std::string& claimed,
                           const std::string& relDir = "") {
    return stageContent(sync_.path(), relDir, claimed, "/t.txt",
                        [&](const http::BodySink& sink) { return sink(content); });
  }

  testutil::TempDir sync_;
};

TEST_F(InstallTest, StagedContentReachesItsNameOnlyWithTheRightHash) {
  auto bad = stage("actual", sha256Hex("expected"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Errc::hash_mismatch));
  EXPECT_EQ(bad.error().message(), "hash mismatch for /t.txt: expected " + sha256Hex("expected") +
                                       ", got " + sha256Hex("actual"));
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());

  auto good = stage("actual", sha256Hex("actual"), "a/b");
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_EQ(downloadTemps(sync_ / "a/b").size(), 1u);
  EXPECT_EQ(modeOf(sync_ / ("a/b/" + good->tempName())), 0600);
  ASSERT_TRUE(good->replace("t.txt", {}, "/a/b/t.txt"));
  EXPECT_EQ(sync_.read("a/b/t.txt"), "actual");
  EXPECT_EQ(modeOf(sync_ / "a/b/t.txt"), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(sync_ / "a/b").empty());
}

TEST_F(InstallTest, AFailingProducerLeavesNothingBehind) {
  auto r = stageContent(sync_.path(), "never/made", sha256Hex("x"), "/never/made/x",
                        [](const http::BodySink&) -> Result<> { return fail(Error("refused")); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(sync_ / "never"));
  auto cut = stageContent(sync_.path(), "", sha256Hex("whole"), "/x",
                          [](const http::BodySink& sink) -> Result<> {
                            QV_TRY(sink("wh"));
                            return fail(Error("connection closed"));
                          });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "connection closed");
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
}

TEST_F(InstallTest, ReplacingKeepsTheModeAndOnlyKnownContent) {
  sync_.write("run.sh", "old");
  ::chmod((sync_ / "run.sh").c_str(), 0750);
  auto staged = stage("new", sha256Hex("new"));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->replace("run.sh", {sha256Hex("old")}, "/run.sh"));
  EXPECT_EQ(sync_.read("run.sh"), "new");
  EXPECT_EQ(modeOf(sync_ / "run.sh"), 0750);

  // Content that is neither the allowed one nor the incoming one stays.
  sync_.write("edited.txt", "user's edit");
  auto other = stage("server", sha256Hex("server"));
  ASSERT_TRUE(other);
  auto refused = other->replace("edited.txt", {sha256Hex("last synced")}, "/edited.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "/edited.txt changed locally since it was last synced; left in place");
  EXPECT_EQ(sync_.read("edited.txt"), "user's edit");

  // The incoming content itself is never an edit to protect.
  sync_.write("same.txt", "server");
  auto same = stage("server", sha256Hex("server"));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->replace("same.txt", {}, "/same.txt"));
}

TEST_F(InstallTest, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  testutil::TempDir outside;
  outside.write("target.txt", "keep me");
  fs::create_symlink(outside / "target.txt", sync_ / "link.txt");
  auto staged = stage("new", sha256Hex("new"));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->replace("link.txt", {sha256Hex("keep me")}, "/link.txt"));
  EXPECT_EQ(outside.read("target.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(sync_ / "link.txt"));
  EXPECT_EQ(sync_.read("link.txt"), "new");
  EXPECT_EQ(modeOf(sync_ / "link.txt"), 0644 & ~currentUmask());
}

TEST_F(InstallTest, PlaceNewNeverReplaces) {
  sync_.write("taken.txt", "other");
  sync_.write("copy.txt", "content");
  auto staged = stage("content", sha256Hex("content"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->placeNew("taken.txt", sha256Hex("content")).value(),
            StagedFile::Placed::Occupied);
  EXPECT_EQ(sync_.read("taken.txt"), "other");
  EXPECT_EQ(staged->placeNew("copy.txt", sha256Hex("content")).value(),
            StagedFile::Placed::AlreadyThere);
  EXPECT_EQ(staged->placeNew("free.txt", sha256Hex("content")).value(),
            StagedFile::Placed::Written);
  EXPECT_EQ(sync_.read("free.txt"), "content");
  EXPECT_EQ(modeOf(sync_ / "free.txt"), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
}

TEST_F(InstallTest, CheckUnchangedBeforeRemoval) {
  sync_.write("a.txt", "synced");
  const ContainedDir dir = top();
  EXPECT_TRUE(checkUnchanged(dir, "a.txt", {sha256Hex("synced")}, "/a.txt"));
  EXPECT_TRUE(checkUnchanged(dir, "missing.txt", {}, "/missing.txt"));
  auto edited = checkUnchanged(dir, "a.txt", {sha256Hex("older")}, "/a.txt");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(),
            "/a.txt changed locally since it was last synced; left in place");
  EXPECT_FALSE(checkUnchanged(dir, "a.txt", {}, "/a.txt"));
}

}  // namespace
}  // namespace quorvel
