// A damaged state file: the cycle after it neither brings back what was
// deleted elsewhere nor lets a stale copy take the place of a newer one;
// where nothing can be rebuilt, it deletes nothing on either side.
#include <filesystem>

#include <gtest/gtest.h>

#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class DamagedStateTest : public CycleFixture {
 protected:
  // Three files synced, with two snapshots on disk (the current one and the
  // one before it).
  void syncThreeFiles() {
    writeLocal("/a.txt", "a");
    writeLocal("/b.txt", "b v1");
    writeLocal("/c.txt", "c");
    auto engine = newEngine();
    ASSERT_TRUE(engine->initialSync());
    ASSERT_TRUE(engine->stateStore().Save());
    writeLocal("/d.txt", "d");
    ASSERT_TRUE(engine->initialSync());
    ASSERT_TRUE(engine->stateStore().Save());
    ASSERT_TRUE(fs::exists(state(".prev.json")));
  }
  std::string state(const std::string& suffix) const {
    return syncDir_ / (".quorvel/sync_state" + suffix);
  }
  bool hasConflictCopies() {
    for (const auto& [path, f] : remoteFiles()) {
      if (path.find("(conflict - ") != std::string::npos) return true;
    }
    return !conflictCopies("b").empty();
  }
};

TEST_F(DamagedStateTest, ACutSnapshotIsRebuiltAndNothingComesBack) {
  syncThreeFiles();
  // Another device, meanwhile: one file deleted, one edited.
  ASSERT_TRUE(remote_->DeleteFile("/a.txt", rootID()));
  putRemote("/b.txt", "b v2");
  fs::resize_file(state(".json"), fs::file_size(state(".json")) / 2);

  log::Capture logs;
  auto engine = newEngine();
  EXPECT_TRUE(engine->stateStore().RebuiltFrom());
  ASSERT_TRUE(engine->initialSync());
  EXPECT_FALSE(localExists("/a.txt"));
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
  EXPECT_EQ(readLocal("/b.txt"), "b v2");
  EXPECT_EQ(remoteFiles().at("/b.txt").Hash, sha256Hex("b v2"));
  EXPECT_FALSE(hasConflictCopies());
  EXPECT_EQ(readLocal("/c.txt"), "c");
}

TEST_F(DamagedStateTest, WhenNothingCanBeRebuiltNoCycleDeletesUntilOneCompletes) {
  syncThreeFiles();
  fs::remove(localPath("/c.txt"));                       // deleted here
  ASSERT_TRUE(remote_->DeleteFile("/d.txt", rootID()));  // deleted there
  for (const char* suffix : {".json", ".prev.json"}) fs::resize_file(state(suffix), 7);
  fs::remove(state(".journal"));

  auto engine = newEngine();
  EXPECT_TRUE(engine->stateStore().stateLost());
  ASSERT_TRUE(engine->initialSync());
  // Neither side lost a file: each comes back from the side that has it.
  EXPECT_EQ(readLocal("/c.txt"), "c");
  EXPECT_TRUE(remoteFiles().contains("/d.txt"));
  EXPECT_FALSE(engine->stateStore().stateLost());

  // The state is whole again: a deletion is a deletion once more.
  fs::remove(localPath("/a.txt"));
  ASSERT_TRUE(engine->initialSync());
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
}

}  // namespace
}  // namespace quorvel
