// Test fixture for whole sync cycles: the parts of one daemon run as it has
// them before its first cycle, and checks of the saved state.
//
// Only tests include this header.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synccore/engine/engine.h"
#include "synccore/testing/engine_fixture.h"

namespace quorvel {

class CycleFixture : public EngineFixture {
 protected:
  // One daemon run's parts before its first cycle: the state file and the
  // folders loaded, the folders to walk known. No threads.
  std::unique_ptr<EngineRig> newEngine() { return newEngine(engineOptions()); }
  std::unique_ptr<EngineRig> newEngine(EngineOptions options) {
    FolderResolver resolver(remote_);
    std::vector<std::string> ids = resolver.Load().value();
    auto engine =
        std::make_unique<EngineRig>(server_->url(), token_, syncDir_.path(), options, ids);
    // A state damaged beyond repair loads as lost, which the cycle handles.
    auto loaded = engine->stateStore().Load();
    EXPECT_TRUE(loaded || engine->stateStore().stateLost()) << loaded.error().message();
    EXPECT_TRUE(engine->folderResolver().Load());
    engine->hashCache().Load();
    engine->knownDirs().Load();
    return engine;
  }

  Result<> syncOnce() { return newEngine()->initialSync(); }

  // What the state file holds now.
  SyncState savedState() {
    StateStore store(syncDir_.path());
    EXPECT_TRUE(store.Load());
    return store.Snapshot();
  }

  std::string folderID(const std::string& path) {
    FolderResolver resolver(remote_);
    EXPECT_TRUE(resolver.Load());
    return resolver.Resolve(path + "/x").value();
  }
  std::string rootID() { return folderID(""); }

  bool localExists(const std::string& syncPath) const {
    return std::filesystem::exists(localPath(syncPath));
  }

  // The path is recorded as in sync with node in all three trees, and with
  // its hash and version in the per-path record.
  void expectSynced(const SyncState& s, const std::string& path, const NodeState& node) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(s.SyncedTree && s.LocalTree && s.RemoteTree);
    ASSERT_TRUE(s.SyncedTree->contains(path));
    EXPECT_EQ(s.SyncedTree->at(path), node);
    EXPECT_EQ(s.LocalTree->at(path), node);
    EXPECT_EQ(s.RemoteTree->at(path), node);
    ASSERT_TRUE(s.Files.contains(path));
    EXPECT_EQ(s.Files.at(path).Hash, node.Hash);
    EXPECT_EQ(s.Files.at(path).Version, node.Version);
  }
  void expectForgotten(const SyncState& s, const std::string& path) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(s.SyncedTree && s.SyncedTree->contains(path));
    EXPECT_FALSE(s.LocalTree && s.LocalTree->contains(path));
    EXPECT_FALSE(s.RemoteTree && s.RemoteTree->contains(path));
    EXPECT_FALSE(s.Files.contains(path));
  }
};

}  // namespace quorvel
