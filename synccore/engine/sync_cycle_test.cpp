// The full sync cycle and the Merkle-assisted listing, through the engine
// against the reference server and a real sync directory.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "synccore/engine/engine.h"
#include "synccore/local/merkle.h"
#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoom = R"({"error":"boom"})";

using CycleTest = CycleFixture;

TEST_F(CycleTest, FirstSyncIntoEmptyAccount) {
  const std::string big(200 * 1024, 'b');  // beyond the batch limit: uploaded singly
  writeLocal("/a.txt", "alpha");
  writeLocal("/docs/b.txt", "bravo");
  writeLocal("/docs/sub/c.txt", "charlie");
  writeLocal("/big.bin", big);
  writeLocal("/.DS_Store", "ignored");

  log::Capture logs;
  ASSERT_TRUE(syncOnce());

  auto remote = remoteFiles();
  ASSERT_EQ(remote.size(), 4u);
  EXPECT_EQ(remote.at("/a.txt").Hash, sha256Hex("alpha"));
  EXPECT_EQ(remote.at("/docs/b.txt").Hash, sha256Hex("bravo"));
  EXPECT_EQ(remote.at("/docs/sub/c.txt").Hash, sha256Hex("charlie"));
  EXPECT_EQ(remote.at("/big.bin").Hash, sha256Hex(big));

  // The local observation (hash only) with the version the server now holds.
  const SyncState s = savedState();
  for (const auto& [path, file] : remote) {
    expectSynced(s, path, NodeState{.Hash = file.Hash, .Version = file.Version});
    EXPECT_EQ(file.Version, 1);
  }

  ASSERT_EQ(logs.find("sync cycle started").size(), 1u);
  EXPECT_EQ(logs.find("sync cycle started")[0].body(),
            "level=INFO msg=\"sync cycle started\" module=sync");
  ASSERT_EQ(logs.find("diff computed").size(), 1u);
  EXPECT_EQ(logs.find("diff computed")[0].body(),
            "level=INFO msg=\"diff computed\" module=sync local_files=4 remote_files=0 "
            "synced_files=0 actions=4");
  ASSERT_EQ(logs.find("sync cycle complete").size(), 1u);
  const log::Record done = logs.find("sync cycle complete")[0];
  EXPECT_EQ(done.attr("module"), "sync");
  EXPECT_TRUE(std::regex_match(done.attr("duration_ms").value_or(""), std::regex("[0-9]+")));

  // A later edit uploads against the recorded version and records the next.
  writeLocal("/a.txt", "alpha 2");
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(remoteFiles().at("/a.txt").Version, 2);
  expectSynced(savedState(), "/a.txt", NodeState{.Hash = sha256Hex("alpha 2"), .Version = 2});
}

TEST_F(CycleTest, FirstSyncFromEmptySyncDirectory) {
  const std::string big(150 * 1024, 'z');
  putRemote("/top.txt", "top");
  putRemote("/docs/sub/deep.txt", "deep");
  putRemote("/docs/big.bin", big);
  ASSERT_TRUE(remote_->CreateFolder("empty", std::nullopt));

  ASSERT_TRUE(syncOnce());

  EXPECT_EQ(readLocal("/top.txt"), "top");
  EXPECT_EQ(readLocal("/docs/sub/deep.txt"), "deep");
  EXPECT_EQ(sha256Hex(readLocal("/docs/big.bin")), sha256Hex(big));
  // Every server folder has its directory, empty ones too, and the root
  // folder none of its own.
  EXPECT_TRUE(std::filesystem::is_directory(localPath("/empty")));
  EXPECT_FALSE(localExists("/__root__"));

  // The server's records as listed.
  const SyncState s = savedState();
  for (const auto& [path, f] : remoteFiles()) {
    expectSynced(
        s, path,
        NodeState{.Hash = f.Hash, .Size = f.Size, .Version = f.Version, .Mtime = f.UpdatedAt});
  }
}

TEST_F(CycleTest, IdenticalContentIsRecordedWithoutTransfer) {
  putRemote("/same.txt", "same");
  putRemote("/docs/same2.txt", "same2");
  writeLocal("/same.txt", "same");
  writeLocal("/docs/same2.txt", "same2");

  log::Capture logs;
  server_->faults().recordRequests(true);
  ASSERT_TRUE(syncOnce());

  EXPECT_EQ(logs.find("diff computed")[0].attr("actions"), "2");
  for (const char* route :
       {"/api/sync/upload/", "/api/sync/download/", "/api/sync/batch/", "/api/sync/delta/"}) {
    EXPECT_TRUE(requestsTo(route).empty()) << route;
  }
  auto remote = remoteFiles();
  EXPECT_EQ(remote.at("/same.txt").Version, 1);
  EXPECT_EQ(remote.at("/docs/same2.txt").Version, 1);
  const SyncState s = savedState();
  expectSynced(s, "/same.txt", NodeState{.Hash = sha256Hex("same")});
  expectSynced(s, "/docs/same2.txt", NodeState{.Hash = sha256Hex("same2")});
}

TEST_F(CycleTest, DeletionsOnEitherSideAreCarriedOver) {
  writeLocal("/gone-here.txt", "1");
  writeLocal("/docs/gone-there.txt", "2");
  writeLocal("/gone-both.txt", "3");
  writeLocal("/kept.txt", "4");
  ASSERT_TRUE(syncOnce());
  ASSERT_EQ(remoteFiles().size(), 4u);

  std::filesystem::remove(localPath("/gone-here.txt"));
  std::filesystem::remove(localPath("/gone-both.txt"));
  const std::string docs = folderID("/docs");
  ASSERT_TRUE(remote_->DeleteFile("/gone-there.txt", docs));
  ASSERT_TRUE(remote_->DeleteFile("/gone-both.txt", rootID()));

  ASSERT_TRUE(syncOnce());

  auto remote = remoteFiles();
  EXPECT_FALSE(remote.contains("/gone-here.txt"));
  EXPECT_TRUE(remote.contains("/kept.txt"));
  EXPECT_FALSE(localExists("/docs/gone-there.txt"));
  EXPECT_TRUE(localExists("/kept.txt"));
  const SyncState s = savedState();
  for (const char* path : {"/gone-here.txt", "/docs/gone-there.txt", "/gone-both.txt"}) {
    expectForgotten(s, path);
  }
  EXPECT_TRUE(s.SyncedTree->contains("/kept.txt"));
}

TEST_F(CycleTest, PathsTheScanCannotReadAreNotDeletedOnTheServer) {
  writeLocal("/fifo.txt", "synced once");
  writeLocal("/plain.txt", "plain");
  ASSERT_TRUE(syncOnce());
  const SyncState before = savedState();

  // The synced file is now something the scan cannot hash: absent from the
  // scan, but not deleted.
  std::filesystem::remove(localPath("/fifo.txt"));
  ASSERT_EQ(::mkfifo(localPath("/fifo.txt").c_str(), 0644), 0);

  log::Capture logs;
  ASSERT_TRUE(syncOnce());
  EXPECT_TRUE(remoteFiles().contains("/fifo.txt"));
  EXPECT_EQ(savedState().SyncedTree->at("/fifo.txt"), before.SyncedTree->at("/fifo.txt"));
  EXPECT_EQ(logs.find("diff computed")[0].attr("actions"), "0");
}

TEST_F(CycleTest, FailingMerkleTreeFallsBackToTheFolderTree) {
  putRemote("/same.txt", "same");
  writeLocal("/same.txt", "same");
  const std::string root = rootID();
  server_->faults().failNext("/api/sync/merkle/", 1, 500, kBoom);

  log::Capture logs;
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(logs.count(fmt::format(
                "Merkle sync unavailable for {}, falling back to full sync: get remote merkle "
                "tree: API error (500): {}",
                root, kBoom)),
            1);
  expectSynced(savedState(), "/same.txt", NodeState{.Hash = sha256Hex("same")});
}

TEST_F(CycleTest, FailingFolderTreeEndsTheCycleWithNothingSaved) {
  writeLocal("/a.txt", "never sent");
  const std::string root = rootID();
  auto engine = newEngine();
  server_->faults().failNext("/api/sync/merkle/", 1, 500, kBoom);
  server_->faults().failNext("/api/folders/" + root + "/tree", 1, 503, kBoom);

  auto result = engine->initialSync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("get folder tree {}: API error (503): {}", root, kBoom));
  EXPECT_TRUE(remoteFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(syncDir_ / ".quorvel/sync_state.json"));
}

TEST_F(CycleTest, MerkleMatchListsTheFolderAndLeavesTheCache) {
  putRemote("/a.txt", "a");
  putRemote("/b.txt", "b");
  writeLocal("/a.txt", "a");
  writeLocal("/b.txt", "b");
  const std::string root = rootID();
  auto engine = newEngine();
  engine->stateStore().SetFolderMerkleHash("elsewhere", "cached");
  const auto cacheBefore = engine->stateStore().GetFolderMerkleHashes();

  log::Capture logs;
  auto files = engine->merkleSyncFolder(root);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, SyncCycle::collectFiles(remote_->GetFolderTree(root).value()));
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(logs.count(fmt::format(
                "Merkle root hash match for folder {} \u2014 no changes detected", root)),
            1);
  EXPECT_EQ(logs.count("Merkle diff"), 0);
  EXPECT_EQ(engine->stateStore().GetFolderMerkleHashes(), cacheBefore);
}

TEST_F(CycleTest, AFolderIsComparedWithItsOwnDirectory) {
  putRemote("/docs/a.txt", "a");
  putRemote("/docs/sub/b.txt", "b");
  writeLocal("/docs/a.txt", "a");
  writeLocal("/docs/sub/b.txt", "b");
  writeLocal("/elsewhere.txt", "not in the folder");
  const std::string docs = folderID("/docs");
  auto engine = newEngine();

  log::Capture logs;
  auto files = engine->merkleSyncFolder(docs);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(logs.count(fmt::format(
                "Merkle root hash match for folder {} \u2014 no changes detected", docs)),
            1);
  EXPECT_EQ(logs.count("Merkle diff"), 0);

  // Its subfolder's file changed locally: only that directory differs.
  writeLocal("/docs/sub/b.txt", "edited");
  log::Capture again;
  ASSERT_TRUE(engine->merkleSyncFolder(docs));
  EXPECT_EQ(again.count(fmt::format("Merkle diff: 1 folders changed out of tree for {}", docs)), 1);
}

TEST_F(CycleTest, MerkleMismatchRefreshesTheCache) {
  putRemote("/docs/a.txt", "a");
  putRemote("/docs/sub/b.txt", "b");
  writeLocal("/local-only.txt", "new");
  const std::string docs = folderID("/docs");
  const MerkleNode serverTree = remote_->GetMerkleTree(docs).value();
  ASSERT_EQ(serverTree.Children.size(), 1u);
  auto engine = newEngine();
  engine->stateStore().SetFolderMerkleHash("elsewhere", "cached");
  // No local /docs: it compares as an empty directory, against which only
  // the server's subfolder differs.
  const size_t changed = 1;

  log::Capture logs;
  auto files = engine->merkleSyncFolder(docs);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, SyncCycle::collectFiles(remote_->GetFolderTree(docs).value()));
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(
      logs.count(fmt::format("Merkle diff: {} folders changed out of tree for {}", changed, docs)),
      1);
  // Nothing of the folder was cached: it and its subfolder come back changed,
  // with their files.
  EXPECT_EQ(logs.count("Merkle diff returned 2 changed folders, 2 files to sync"), 1);
  EXPECT_EQ(logs.count("Merkle root hash match"), 0);
  const std::map<std::string, std::string> expected = {
      {"elsewhere", "cached"},
      {serverTree.FolderID, serverTree.MerkleHash},
      {serverTree.Children[0].FolderID, serverTree.Children[0].MerkleHash}};
  EXPECT_EQ(engine->stateStore().GetFolderMerkleHashes(), expected);
}

TEST_F(CycleTest, MerkleDiffAndTreeFailures) {
  putRemote("/docs/a.txt", "a");
  const std::string docs = folderID("/docs");
  auto engine = newEngine();

  // The diff request fails: the full listing all the same, the cache as it was.
  {
    log::Capture logs;
    server_->faults().failNext("/api/sync/merkle/" + docs + "/diff", 1, 500, kBoom);
    auto files = engine->merkleSyncFolder(docs);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), 1u);
    EXPECT_EQ(
        logs.count(fmt::format("Merkle diff API failed, falling back: API error (500): {}", kBoom)),
        1);
    EXPECT_TRUE(engine->stateStore().GetFolderMerkleHashes().empty());
  }
  // The server's tree cannot be fetched.
  server_->faults().failNext("/api/sync/merkle/", 1, 502, kBoom);
  auto failed = engine->merkleSyncFolder(docs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            fmt::format("get remote merkle tree: API error (502): {}", kBoom));

  // The listing after a working diff fails unchanged; the cache is already
  // refreshed.
  server_->faults().failNext("/api/folders/" + docs + "/tree", 1, 504, kBoom);
  failed = engine->merkleSyncFolder(docs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("API error (504): {}", kBoom));
  EXPECT_TRUE(engine->stateStore().GetFolderMerkleHashes().contains(docs));
}

TEST_F(CycleTest, RemotePathsAreMadeSyncPaths) {
  putRemote("/docs/a.txt", "a");
  putRemote("/top.txt", "t");
  const std::string docs = folderID("/docs");
  const std::string root = rootID();
  auto engine = newEngine();
  std::vector<FileInfo> files = {
      {.Path = "a.txt", .FolderID = docs},       {.Path = "/a.txt", .FolderID = docs},
      {.Path = "/docs/a.txt", .FolderID = docs}, {.Path = "/docsy.txt", .FolderID = docs},
      {.Path = "/whatever", .FolderID = root},   {.Path = "b.txt", .FolderID = root},
      {.Path = "/c.txt", .FolderID = "unknown"},
  };
  engine->cycle().normalizeRemoteFilePaths(files);
  std::vector<std::string> paths;
  for (const FileInfo& f : files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs/a.txt", "/docs/a.txt", "/docs/a.txt",
                                             "/docs/docsy.txt", "/whatever", "b.txt", "/c.txt"}));
}

TEST(CollectFilesTest, WalksDepthFirst) {
  FolderTree tree;
  tree.Files = {{.Path = "/1"}, {.Path = "/2"}};
  FolderTree a;
  a.Files = {{.Path = "/a1"}};
  FolderTree a1;
  a1.Files = {{.Path = "/a1x"}};
  a.Children = {a1};
  FolderTree b;
  b.Files = {{.Path = "/b1"}};
  tree.Children = {a, b};
  std::vector<std::string> paths;
  for (const FileInfo& f : SyncCycle::collectFiles(tree)) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/1", "/2", "/a1", "/a1x", "/b1"}));
}

// A daemon killed after its transfers but before it saved its state must
// still know those files as synced: otherwise a file the user removes next
// looks new on the other side and comes back.
TEST_F(CycleTest, TransfersOfADaemonKilledBeforeItsSaveCountAsSynced) {
  ASSERT_TRUE(engine_->folderResolver().Load());
  engine_->stateStore().EnsureThreeTrees();
  const FileInfo down = putRemote("/down.txt", "from the server");
  writeLocal("/up.txt", "from here");
  engine_->loop().localChanged(localPath("/up.txt"));
  engine_->loop().notified({"file_changed", Json{{"action", "create"},
                                                 {"path", "/down.txt"},
                                                 {"hash", down.Hash},
                                                 {"version", down.Version}}});
  engine_->loop().runUntilIdle();
  ASSERT_TRUE(localExists("/down.txt"));
  ASSERT_TRUE(remoteFiles().contains("/up.txt"));
  ASSERT_FALSE(std::filesystem::exists(syncDir_ / ".quorvel/sync_state.json"));

  std::filesystem::remove(localPath("/down.txt"));
  std::filesystem::remove(localPath("/up.txt"));
  ASSERT_TRUE(syncOnce());

  EXPECT_TRUE(remoteFiles().empty());
  EXPECT_FALSE(localExists("/down.txt"));
  EXPECT_FALSE(localExists("/up.txt"));
}

// The server stored a batch of new files but its answer was lost, and the
// single uploads tried next failed as well: the cycle recorded nothing. The
// next cycle, in the same process or after a restart, must take the
// server's copies for the ones sent from here, not for new files: a file
// removed since must not come back, and one edited since is no conflict.
TEST_F(CycleTest, UploadsWhoseAnswerWasLostCountAsSyncedOnceListed) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "same process");
    const std::string suffix = restarted ? "-restarted" : "";
    const std::string gone = "/gone" + suffix + ".txt";
    const std::string edited = "/edited" + suffix + ".txt";
    writeLocal(gone, "sent" + suffix);
    writeLocal(edited, "sent too" + suffix);
    server_->faults().loseAnswer("/api/sync/batch/inline-upload", 1, 502, "");
    server_->faults().failNext("/api/sync/upload/init", 100, 503, kBoom);
    auto engine = newEngine();
    // Its outcome is not the point: what it leaves recorded is.
    [[maybe_unused]] const auto synced = engine->initialSync();
    server_->faults().clear();
    ASSERT_TRUE(remoteFiles().contains(gone));
    expectForgotten(savedState(), gone);

    std::filesystem::remove(localPath(gone));
    writeLocal(edited, "edited since");
    if (restarted) engine = newEngine();
    ASSERT_TRUE(engine->initialSync());

    const auto remote = remoteFiles();
    EXPECT_FALSE(remote.contains(gone));
    EXPECT_FALSE(localExists(gone));
    EXPECT_EQ(remote.at(edited).Hash, sha256Hex("edited since"));
    EXPECT_TRUE(conflictCopies("edited" + suffix).empty());
  }
}

// A conflict whose upload fails has made its copy: the next cycle, after a
// restart too, uploads the local version and makes no second copy.
TEST_F(CycleTest, AConflictWhoseUploadFailedLeavesTheNextCycleOnlyTheUpload) {
  writeLocal("/c.txt", "base");
  ASSERT_TRUE(syncOnce());
  const FileInfo theirs = putRemote("/c.txt", "theirs");
  writeLocal("/c.txt", "mine");
  for (const char* route : {"/api/sync/upload", "/api/sync/delta", "/api/sync/batch"}) {
    server_->faults().failNext(route, 100, 500, kBoom);
  }
  [[maybe_unused]] const auto failed = syncOnce();  // what it leaves is the point
  server_->faults().clear();
  EXPECT_EQ(conflictCopies("c"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(savedState().SyncedTree->at("/c.txt").Hash, theirs.Hash);

  clock_.advance(std::chrono::seconds(1));  // another copy would have another name
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(conflictCopies("c"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(readLocal("/c.txt"), "mine");
  EXPECT_EQ(remoteFiles().at("/c.txt").Hash, sha256Hex("mine"));
}

// Another side replaced a synced file by a directory: the file must go
// before the downloads into the directory can be placed.
TEST_F(CycleTest, FileReplacedByADirectoryOnTheServerTakesOneCycle) {
  putRemote("/thing", "a file");
  ASSERT_TRUE(syncOnce());
  ASSERT_TRUE(remote_->DeleteFile("/thing", rootID()));
  putRemote("/thing/now-a-dir.txt", "thing is a directory");

  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(readLocal("/thing/now-a-dir.txt"), "thing is a directory");
  expectForgotten(savedState(), "/thing");
}

// The reverse. Server folders outlive their files, so the server lists an
// empty folder /box beside the file /box: the file wins, here, on a new
// client and in every later cycle; a folder that still holds files keeps the
// name and the file moves beside it.
TEST_F(CycleTest, DirectoryReplacedByAFileOnTheServerTakesOneCycle) {
  putRemote("/box/inside.txt", "inside");
  putRemote("/box/sub/deeper.txt", "deeper");
  putRemote("/both/kept.txt", "kept");
  ASSERT_TRUE(syncOnce());
  ASSERT_TRUE(remote_->DeleteFile("/inside.txt", folderID("/box")));
  ASSERT_TRUE(remote_->DeleteFile("/deeper.txt", folderID("/box/sub")));
  putRemote("/box", "box is a file");
  putRemote("/both", "clashes with a folder that holds a file");

  log::Capture logs;
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(syncOnce());
    EXPECT_TRUE(std::filesystem::is_regular_file(localPath("/box"))) << cycle;
    EXPECT_EQ(readLocal("/box"), "box is a file") << cycle;
  }
  expectForgotten(savedState(), "/box/inside.txt");
  EXPECT_EQ(readLocal("/both/kept.txt"), "kept");
  // The folder that holds a file keeps the name; the file moves beside it.
  const auto clashes = logs.find("file and folder at the same path; the file moved aside");
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_EQ(clashes[0].attr("path"), "/both");
  EXPECT_EQ(readLocal(clashes[0].attr("copy").value_or("")),
            "clashes with a folder that holds a file");

  // A client that never had the directory makes none.
  std::filesystem::remove_all(syncDir_.path());
  std::filesystem::create_directories(syncDir_.path());
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(readLocal("/box"), "box is a file");
}

// The ignore file keeps its paths out of the comparison on both sides: what
// only one side has stays there, and a synced file that becomes ignored is
// deleted nowhere.
TEST_F(CycleTest, IgnoredPathsTakeNoPartInACycle) {
  putRemote("/kept.log", "synced before");
  ASSERT_TRUE(syncOnce());
  writeLocal("/.quorvelignore", "*.log\nbuild/\n");
  std::filesystem::remove(localPath("/kept.log"));
  writeLocal("/local.log", "only here");
  writeLocal("/build/out.bin", "only here");
  putRemote("/server.log", "only there");
  putRemote("/build/remote.bin", "only there");

  ASSERT_TRUE(syncOnce());
  const auto remote = remoteFiles();
  EXPECT_TRUE(remote.contains("/.quorvelignore"));
  EXPECT_TRUE(remote.contains("/kept.log"));
  EXPECT_FALSE(remote.contains("/local.log"));
  EXPECT_FALSE(remote.contains("/build/out.bin"));
  EXPECT_FALSE(localExists("/server.log"));
  EXPECT_FALSE(localExists("/build/remote.bin"));
  EXPECT_EQ(readLocal("/local.log"), "only here");
}

// The state keeps no record of an ignored path, so a path the rules give
// back is new on both sides: a file removed here while it was ignored comes
// back instead of going from the server, and one left alone on both sides
// is synced again as it is. Each cycle here is a daemon run of its own, as
// a start after the ignore file changed is.
TEST_F(CycleTest, PathsGivenBackByTheRulesAreNewOnBothSides) {
  putRemote("/gone.log", "removed here while ignored");
  putRemote("/kept.log", "left alone");
  ASSERT_TRUE(syncOnce());
  writeLocal("/.quorvelignore", "*.log\n");
  ASSERT_TRUE(syncOnce());
  expectForgotten(savedState(), "/gone.log");
  std::filesystem::remove(localPath("/gone.log"));
  ASSERT_TRUE(syncOnce());

  writeLocal("/.quorvelignore", "# nothing ignored\n");
  ASSERT_TRUE(syncOnce());
  const auto remote = remoteFiles();
  EXPECT_TRUE(remote.contains("/gone.log"));
  EXPECT_TRUE(remote.contains("/kept.log"));
  EXPECT_EQ(readLocal("/gone.log"), "removed here while ignored");
  EXPECT_EQ(readLocal("/kept.log"), "left alone");
  const SyncState state = savedState();
  ASSERT_TRUE(state.SyncedTree);
  EXPECT_TRUE(state.SyncedTree->contains("/gone.log"));
  EXPECT_TRUE(state.SyncedTree->contains("/kept.log"));
}

TEST_F(CycleTest, LocalFoldersForAFolderTree) {
  FolderTree tree;
  tree.Path = "/top";
  FolderTree child;
  child.Path = "/top/child";
  FolderTree escape;
  escape.Path = "/../outside";
  tree.Children = {child, escape};

  // Skipping the folder itself still creates its children.
  engine_->cycle().createLocalFolders(tree, true);
  EXPECT_TRUE(std::filesystem::is_directory(localPath("/top/child")));
  std::filesystem::remove_all(localPath("/top"));
  engine_->cycle().createLocalFolders(tree, false);
  EXPECT_TRUE(std::filesystem::is_directory(localPath("/top/child")));
  struct stat st;
  ASSERT_EQ(::stat(localPath("/top").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // A path that leaves the sync directory is refused.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(syncDir_.path()).parent_path() / "outside"));
}

}  // namespace
}  // namespace quorvel
