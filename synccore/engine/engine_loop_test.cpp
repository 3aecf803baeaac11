// The engine loop: work that fails stays pending until it goes through, a
// path's own upload is recorded before its notification is judged, and a
// slow transfer holds up neither other paths nor a stop.
#include "synccore/engine/engine_loop.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "synccore/local/exclude_rules.h"
#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class LoopTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(engine_->folderResolver().Load());
    engine_->stateStore().EnsureThreeTrees();
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->Stop());
    }
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  bool remoteHas(const std::string& syncPath, const std::string& content) {
    auto files = remoteFiles();
    auto it = files.find(syncPath);
    return it != files.end() && it->second.Hash == sha256Hex(content);
  }
  std::vector<std::string> conflictNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(syncDir_.path())) {
      if (e.path().filename().string().find("(conflict - ") != std::string::npos) {
        out.push_back(e.path().string());
      }
    }
    for (const auto& [path, f] : remoteFiles()) {
      if (path.find("(conflict - ") != std::string::npos) out.push_back(path);
    }
    return out;
  }

  std::unique_ptr<SyncEngine> daemon_;
};

// A server that fails for over a minute: the work waits 1, 2, 4 ... 64 s
// between tries (fake time) and arrives once the server takes it, in both
// directions.
TEST_F(LoopTest, WorkThatFailsForAMinuteArrivesOnceTheServerTakesIt) {
  struct Case {
    const char* name;
    const char* route;  // the request that fails
    bool download;
  };
  for (const Case& c : {Case{"upload", "/api/sync/upload/init", false},
                        Case{"download", "/api/sync/download/", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/{}.txt", c.name);
    server_->faults().failNext(c.route, 7, 503, "busy");
    log::Capture logs;
    if (c.download) {
      const FileInfo f = putRemote(path, c.name);
      engine_->onWSMessage(
          {"file_changed",
           Json{{"action", "create"}, {"path", path}, {"hash", f.Hash}, {"version", f.Version}}});
    } else {
      writeLocal(path, c.name);
      engine_->onLocalChange(localPath(path));
    }
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s}) {
      EXPECT_EQ(engine_->status().pending, 1u);
      engine_->advance(wait);
    }
    EXPECT_EQ(engine_->status().status, StatusError);  // after the quick tries
    EXPECT_TRUE(logs.contains(fmt::format(
        "Retry 7 after 64s: {}", c.download ? "download failed: 503" : "API error (503): busy")));
    engine_->advance(64s);
    EXPECT_TRUE(remoteHas(path, c.name));
    EXPECT_EQ(readLocal(path), c.name);
    EXPECT_EQ(engine_->stateStore().GetSyncedState(path)->Hash, sha256Hex(c.name));
    EXPECT_EQ(engine_->status().status, StatusIdle);
    EXPECT_EQ(engine_->status().pending, 0u);
  }
}

// An import of many files goes through the batches of one set, as a
// cycle's would, not file by file.
TEST_F(LoopTest, ManyChangesAtOnceGoInBatches) {
  constexpr size_t kFiles = 266;
  server_->faults().recordRequests(true);
  log::Capture logs;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("/import/{:03}.txt", i);
    writeLocal(path, path);
    engine_->loop().localChanged(localPath(path));
  }
  engine_->loop().runUntilIdle();
  EXPECT_EQ(logs.count("Catch-up sync: "), 0);
  EXPECT_EQ(remoteFiles().size(), kFiles);
  EXPECT_EQ(requestsTo("/api/sync/batch/hash-check").size(), 1u);
  EXPECT_EQ(requestsTo("/api/sync/batch/inline-upload").size(), 6u);  // 266 in slices of 50
  EXPECT_TRUE(requestsTo("/api/sync/upload/init").empty());           // none one by one
  EXPECT_EQ(engine_->status().pending, 0u);

  // The same paths reported again (as the files' own writes are) make no
  // request.
  server_->faults().recordRequests(true);  // from here on
  for (size_t i = 0; i < kFiles; ++i) {
    engine_->loop().localChanged(localPath(fmt::format("/import/{:03}.txt", i)));
  }
  engine_->loop().runUntilIdle();
  EXPECT_TRUE(server_->faults().recordedRequests().empty());
  EXPECT_EQ(engine_->status().pending, 0u);
}

// Changes to ignored paths cost nothing; an edit of the ignore file takes
// effect at once and brings in what it no longer ignores.
TEST_F(LoopTest, IgnoredChangesWaitUntilTheirRuleGoes) {
  const auto changed = [&](const std::string& path, const std::string& content) {
    writeLocal(path, content);
    engine_->loop().localChanged(localPath(path));
    engine_->loop().runUntilIdle();
  };
  changed("/.quorvelignore", "*.log\n");
  server_->faults().recordRequests(true);
  changed("/a.log", "log");
  EXPECT_TRUE(server_->faults().recordedRequests().empty());

  log::Capture logs;
  changed("/.quorvelignore", "# nothing ignored\n");
  EXPECT_EQ(logs.count("Catch-up sync: ignore rules changed"), 1);
  EXPECT_TRUE(remoteFiles().contains("/a.log"));
  EXPECT_EQ(engine_->status().pending, 0u);
}

// This device's excludes, once the loop is told of them, keep a folder out
// in both directions and its absence here deletes nothing; taking the rule
// back brings both sides' files across as new.
TEST_F(LoopTest, ExcludesTakeEffectWhenTheLoopIsTold) {
  synced("/media/old.bin", "old");
  ASSERT_TRUE(addExclude(syncDir_.path(), "/media/").value());
  log::Capture logs;
  engine_->loop().rulesChanged();
  engine_->loop().runUntilIdle();
  EXPECT_EQ(logs.count("Catch-up sync: ignore rules changed"), 1);
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/media/old.bin"));

  std::filesystem::remove_all(localPath("/media"));
  engine_->onLocalChange(localPath("/media/old.bin"));
  writeLocal("/media/mine.bin", "mine");
  engine_->onLocalChange(localPath("/media/mine.bin"));
  const FileInfo theirs = putRemote("/media/new.bin", "new");
  engine_->onWSMessage({"file_changed", Json{{"action", "create"},
                                             {"path", "/media/new.bin"},
                                             {"hash", theirs.Hash},
                                             {"version", theirs.Version}}});
  EXPECT_TRUE(remoteFiles().contains("/media/old.bin"));
  EXPECT_FALSE(remoteFiles().contains("/media/mine.bin"));
  EXPECT_FALSE(std::filesystem::exists(localPath("/media/new.bin")));
  EXPECT_EQ(engine_->status().pending, 0u);

  ASSERT_TRUE(removeExclude(syncDir_.path(), "/media/").value());
  engine_->loop().rulesChanged();
  engine_->loop().runUntilIdle();
  EXPECT_EQ(readLocal("/media/old.bin"), "old");
  EXPECT_EQ(readLocal("/media/new.bin"), "new");
  EXPECT_TRUE(remoteHas("/media/mine.bin", "mine"));
}

// A refusal that no repetition can change is shown at once and not retried:
// a refused login asks the user to log in again.
TEST_F(LoopTest, ALastingRefusalIsShownAndNotRetried) {
  server_->faults().failNext("/api/sync/upload/init", 1, 401, R"({"error":"invalid token"})");
  writeLocal("/a.txt", "a");
  log::Capture logs;
  engine_->onLocalChange(localPath("/a.txt"));
  const EngineStatus s = engine_->status();
  EXPECT_EQ(s.status, StatusError);
  EXPECT_TRUE(s.lastError.starts_with("the server refused the login; run 'quorvel login' again: "))
      << s.lastError;
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(logs.count("Retry "), 0);
  EXPECT_TRUE(
      logs.contains(R"(Upload error for /a.txt: API error (401): {"error":"invalid token"})"));
  EXPECT_TRUE(s.loginRefused);
  const auto warned = logs.find("the server refused the login; run 'quorvel login' again");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

// One writer appends to a file in pauses. The server notifies each upload
// before its answer arrives here; the notification of this side's own
// upload must not be taken for a change made elsewhere.
TEST_F(LoopTest, AFileGrowingInPausesIsUploadedWithoutConflictCopies) {
  daemon_ = newDaemon();
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  server_->faults().delayAnswer("/api/sync/upload/chunk", 300ms);
  server_->faults().delayAnswer("/api/sync/upload/init", 300ms);
  server_->faults().delayAnswer("/api/sync/delta/text/apply", 300ms);

  std::string content;
  for (int i = 0; i < 6; ++i) {
    content += fmt::format("line {}\n", i);
    writeLocal("/log.txt", content);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(eventually([&] {
    const EngineStatus s = daemon_->status();
    return remoteHas("/log.txt", content) && s.pending == 0 && s.inFlight == 0;
  }));
  EXPECT_EQ(readLocal("/log.txt"), content);
  EXPECT_EQ(conflictNames(), std::vector<std::string>{});
}

// A download that trickles in for ever (above the stall limit) holds up
// neither the other paths nor a stop.
TEST_F(LoopTest, AStalledDownloadHoldsUpNeitherOtherPathsNorAStop) {
  daemon_ = newDaemon();
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  server_->faults().trickleDownload(20);
  putRemote("/slow.bin", std::string(200'000, 's'));
  ASSERT_TRUE(eventually([&] { return daemon_->status().inFlight == 1; }));

  putRemote("/quick.txt", "quick");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(localPath("/quick.txt")); }));

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  daemon_.reset();
  EXPECT_FALSE(std::filesystem::exists(localPath("/slow.bin")));
  EXPECT_EQ(downloadTemps(syncDir_.path()), std::vector<std::string>{});
}

// A cycle counts as a change: once all is quiet the snapshot holds what it
// learnt, what it did not journal too (the folders' Merkle hashes), and not
// only after live changes.
TEST_F(LoopTest, ASnapshotFollowsACycleOnceQuiet) {
  for (const char* folder : {"docs", "more"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(remote_->CreateFolder(folder, std::nullopt));
    engine_->loop().requestCatchUp("test");
    engine_->loop().runUntilIdle();
    ASSERT_TRUE(std::filesystem::is_directory(syncDir_ / folder));
    engine_->advance(kIdleSnapshot + 1s);
    engine_->advance(1s);
    ASSERT_TRUE(std::filesystem::exists(statePath()));
    StateStore reloaded(syncDir_.path());
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(statePath()).parent_path() /
                                        "sync_state.journal"));
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.GetFolderMerkleHashes(), engine_->stateStore().GetFolderMerkleHashes());
  }
  EXPECT_FALSE(engine_->stateStore().GetFolderMerkleHashes().empty());
}

}  // namespace
}  // namespace quorvel
