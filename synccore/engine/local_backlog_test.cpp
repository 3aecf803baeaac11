#include "synccore/engine/local_backlog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "testutil/permissions.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each kind of path against the last synced state, judged without the
// server: what a cycle would carry out is in the backlog, and nothing
// that the scan could not look at is taken for deleted.
TEST(LocalBacklogTest, WhatACycleWouldCarryOutFromTheDiskAndTheState) {
  if (!testutil::permissionsApply()) GTEST_SKIP() << "mode bits do not deny reads here";
  testutil::TempDir dir;
  StateStore store(dir.path());
  store.EnsureThreeTrees();
  const auto synced = [&](const std::string& path, const std::string& content) {
    store.MarkSynced(path, NodeState{.Hash = sha256Hex(content), .Version = 1});
  };
  synced("/same.txt", "same");
  dir.write("same.txt", "same");
  synced("/changed.txt", "before");
  dir.write("changed.txt", "after");
  synced("/deleted.txt", "gone");
  dir.write("new.txt", "new");
  dir.write("d/new-below.txt", "new too");
  // Changed on the server as last heard, unchanged here: it comes here.
  synced("/theirs.txt", "base");
  dir.write("theirs.txt", "base");
  store.SetRemoteState("/theirs.txt", NodeState{.Hash = sha256Hex("their edit"), .Version = 2});
  // A synced file the scan cannot read, a synced directory it cannot list
  // and a synced file now a link to a directory: left out, not deleted.
  synced("/locked.txt", "locked");
  dir.write("locked.txt", "locked");
  ASSERT_EQ(::chmod((dir / "locked.txt").c_str(), 0), 0);
  synced("/shut/in.txt", "in");
  dir.write("shut/in.txt", "in");
  ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
  synced("/was-file", "file");
  fs::create_directory_symlink("d", dir / "was-file");
  // Ignored now: neither new nor deleted.
  dir.write(".quorvelignore", "*.log\n");
  synced("/old.log", "log");
  dir.write("fresh.log", "log");
  const IgnoreFile ignore = IgnoreFile::Load(dir.path());

  const auto backlog = testutil::withoutReadOverride(
      [&] { return localBacklog(dir.path(), store, nullptr, &ignore); });
  EXPECT_EQ(backlog,
            (std::vector<std::string>{"/.quorvelignore", "/changed.txt", "/d/new-below.txt",
                                      "/deleted.txt", "/new.txt", "/theirs.txt"}));
  ASSERT_EQ(::chmod((dir / "shut").c_str(), 0755), 0);
}

}  // namespace
}  // namespace quorvel
