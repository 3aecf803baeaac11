// A damaged state file: the cycle after it neither brings back what was
// deleted elsewhere nor lets a stale copy take the place of a newer one;
// where nothing can be rebuilt, it deletes nothing on either side.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/fileutil.h"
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

// A device that synced and stopped once has one snapshot and no previous
// one: damaged, it is rebuilt from the empty state and the journal, so that
// the files deleted elsewhere meanwhile stay deleted and the edits made
// elsewhere are taken, not overwritten by this device's older copies.
TEST_F(DamagedStateTest, ADeviceThatSavedOnceRebuildsItsState) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> damages = {
      {"cut", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"garbage in the middle",
       [](const std::string& p) {
         std::string text = readFile(p).value();
         text.replace(text.size() / 2, 16, "\x01garbage}{\"\x7f:,[");
         ASSERT_TRUE(writeFile(p, text, 0600));
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    fs::remove_all(syncDir_.path());
    fs::create_directories(syncDir_.path());
    for (const auto& [path, f] : remoteFiles()) ASSERT_TRUE(remote_->DeleteFile(path, rootID()));
    for (int i = 0; i < 12; ++i) writeLocal(fmt::format("/f{}.txt", i), fmt::format("f{} v1", i));
    {
      auto engine = newEngine();
      ASSERT_TRUE(engine->initialSync());
      ASSERT_TRUE(engine->stateStore().Save());  // the stop
    }
    ASSERT_FALSE(fs::exists(state(".prev.json")));
    // Another device, meanwhile: ten files deleted, two edited.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(remote_->DeleteFile(fmt::format("/f{}.txt", i), rootID()));
    }
    putRemote("/f10.txt", "f10 v2");
    putRemote("/f11.txt", "f11 v2");
    damage(state(".json"));

    auto engine = newEngine();
    EXPECT_TRUE(engine->stateStore().RebuiltFrom());
    EXPECT_FALSE(engine->stateStore().stateLost());
    ASSERT_TRUE(engine->initialSync());
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(localExists(fmt::format("/f{}.txt", i))) << i;
      EXPECT_FALSE(remoteFiles().contains(fmt::format("/f{}.txt", i))) << i;
    }
    for (const char* path : {"/f10.txt", "/f11.txt"}) {
      EXPECT_EQ(readLocal(path), std::string(path).substr(1, 3) + " v2");
      EXPECT_EQ(remoteFiles().at(path).Hash, sha256Hex(readLocal(path)));
    }
    EXPECT_FALSE(hasConflictCopies());
  }
}

// With the state lost, a file that differs here and on the server takes
// the server's version, which every other device holds; this device's
// version is kept beside it as a conflict copy and goes to the server too.
TEST_F(DamagedStateTest, WhenTheStateIsLostTheServersVersionKeepsItsName) {
  syncThreeFiles();
  writeLocal("/b.txt", "b stale here");
  putRemote("/b.txt", "b newer there");
  for (const char* suffix : {".json", ".prev.json", ".journal"}) fs::resize_file(state(suffix), 7);

  auto engine = newEngine();
  ASSERT_TRUE(engine->stateStore().stateLost());
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readLocal("/b.txt"), "b newer there");
  EXPECT_EQ(remoteFiles().at("/b.txt").Hash, sha256Hex("b newer there"));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(syncDir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("b (conflict - local - ")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readLocal("/" + copies[0]), "b stale here");
  // The copy is a new file here, which the next comparison sends up.
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(remoteFiles().at("/" + copies[0]).Hash, sha256Hex("b stale here"));
  EXPECT_EQ(readLocal("/a.txt"), "a");
}

}  // namespace
}  // namespace quorvel
