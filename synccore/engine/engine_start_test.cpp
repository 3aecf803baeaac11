// Starting and stopping the engine against the reference server.
#include <filesystem>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "synccore/engine/engine.h"
#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/warned_beside.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class StartTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    daemon_ = newDaemon();
  }
  std::string statePath() const { return syncDir_ / ".quorvel/sync_state.json"; }

  std::unique_ptr<SyncEngine> daemon_;
};

// Polls cond for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A daemon started while the server cannot be reached (a laptop booting
// offline) keeps running, counts what changed here meanwhile as pending,
// and that reaches the server once the notification channel gets through.
TEST_F(StartTest, ServerUnreachableAtStartSyncsOnceItIsBack) {
  writeLocal("/old.txt", "synced before");
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(daemon_->Stop());
  daemon_.reset();
  ASSERT_TRUE(remoteFiles().contains("/old.txt"));

  server_->faults().failNext("/api/folders", 1'000'000, 503, R"({"error":"down"})");
  server_->faults().refuseWebSockets(true);
  std::filesystem::remove(localPath("/old.txt"));
  EngineOptions options = engineOptions();
  options.ws.maxReconnectAttempts = 1'000'000;
  auto engine = NewSyncEngine({server_->url(), token_, syncDir_.path(), {}}, options);

  log::Capture logs;
  ASSERT_TRUE(engine->Start());
  EXPECT_EQ(engine->status().status, StatusError);
  EXPECT_TRUE(engine->status().lastError.starts_with("load folders: list folders: "))
      << engine->status().lastError;
  EXPECT_EQ(logs.count("Initial sync error: load folders: list folders: "), 1);
  EXPECT_TRUE(warnedBeside(logs, "Initial sync error: ", "sync cycle failed", "error",
                           "load folders: list folders: "));
  EXPECT_FALSE(logs.contains("sync cycle started"));
  // The deletion made while it was stopped waits.
  EXPECT_TRUE(eventually([&] { return engine->status().pending == 1; }))
      << engine->status().pending;

  // A change while offline is left to the cycle that loads the folders:
  // resolving its folder now could only fail, or create a second root.
  writeLocal("/new.txt", "written offline");
  ASSERT_TRUE(logs.waitFor("change left for the catch-up sync", 10s));
  EXPECT_TRUE(eventually([&] { return engine->status().pending == 2; }))
      << engine->status().pending;

  server_->faults().clear();
  ASSERT_TRUE(eventually([&] {
    auto files = remoteFiles();
    return files.size() == 1 && files.contains("/new.txt");
  }));
  ASSERT_TRUE(eventually([&] { return engine->status().status == StatusIdle; }));
  // (The server's echoes of the two changes wait a moment too.)
  EXPECT_TRUE(eventually([&] { return engine->status().pending == 0; }))
      << engine->status().pending;
  EXPECT_EQ(engine->folderIDs().size(), 1u);
  const auto folders = remote_->ListFolders("").value();
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(),
                          [](const Folder& f) { return f.Name == kRootFolderName; }),
            1);
  EXPECT_TRUE(engine->Stop());
}

// A refused token or an address no request can be made to would never get
// through: Start fails instead of retrying for ever.
TEST_F(StartTest, RefusedTokenOrUnusableAddressFailsTheStart) {
  struct Case {
    std::string url, token, want;
  };
  const std::string hostPort = server_->url().substr(std::string("http://").size());
  for (const Case& c :
       {Case{server_->url(), "not-a-token", "load folders: list folders: API error (401)"},
        Case{hostPort, token_, "load folders: list folders: GET "}}) {
    SCOPED_TRACE(c.url);
    auto engine = NewSyncEngine({c.url, c.token, syncDir_.path(), {}}, engineOptions());
    auto started = engine->Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.want)) << started.error().message();
    EXPECT_TRUE(started.error().is(Errc::unauthorized) ||
                started.error().is(std::errc::invalid_argument));
    EXPECT_TRUE(engine->Stop());
  }
}

TEST_F(StartTest, SyncDirectoryThatCannotBeCreated) {
  writeLocal("/file", "not a directory");
  auto engine =
      NewSyncEngine({server_->url(), token_, syncDir_ / "file/sync", {}}, engineOptions());
  auto started = engine->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("create sync dir: "))
      << started.error().message();
}

TEST_F(StartTest, StartRunsTheCycleAndBothPipelinesStopSaves) {
  writeLocal("/a.txt", "alpha");
  clock_.advance(7s);
  log::Capture logs;
  ASSERT_TRUE(daemon_->Start());

  // The channel is open from before the cycle, so the notification of the
  // cycle's own upload may still be in hand for a moment.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daemon_->status().status != StatusIdle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EngineStatus s = daemon_->status();
  EXPECT_EQ(s.status, StatusIdle);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.lastSync, clock_.now());
  EXPECT_EQ(daemon_->folderIDs().size(), 1u);  // the root folder, created on the way
  EXPECT_TRUE(remoteFiles().contains("/a.txt"));
  EXPECT_TRUE(logs.contains("sync cycle complete"));
  EXPECT_FALSE(logs.contains("Initial sync error"));
  EXPECT_TRUE(daemon_->status().channelConnected);

  // Stop saves what the store holds now.
  std::filesystem::remove(statePath());
  daemon_->stateStore().SetFolderMerkleHash("marker", "m");
  ASSERT_TRUE(daemon_->Stop());
  EXPECT_TRUE(daemon_->stopping());
  EXPECT_FALSE(daemon_->status().channelConnected);
  StateStore saved(syncDir_.path());
  ASSERT_TRUE(saved.Load());
  EXPECT_EQ(saved.GetFolderMerkleHashes().at("marker"), "m");
}

// The folder trees fetched as the folders are loaded serve the cycle that
// follows at once: each tree is fetched once per cycle, not twice.
TEST_F(StartTest, TheTreesListedWithTheFoldersServeTheCycleThatFollows) {
  putRemote("/docs/a.txt", "a");
  putRemote("/pics/b.txt", "b");
  putRemote("/c.txt", "c");
  const auto treeFetches = [&] {
    const auto gets = requestsTo("/api/folders/");
    return std::count_if(gets.begin(), gets.end(),
                         [](const auto& r) { return r.path.ends_with("/tree"); });
  };
  server_->faults().recordRequests(true);
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually(
      [&] { return daemon_->status().lastSync != std::chrono::system_clock::time_point{}; }));
  EXPECT_EQ(readLocal("/docs/a.txt"), "a");
  EXPECT_EQ(readLocal("/c.txt"), "c");
  const auto folders = static_cast<long>(daemon_->folderIDs().size());
  EXPECT_EQ(folders, 3);
  EXPECT_EQ(treeFetches(), folders);

  // A catch-up cycle loads the folders anew, and lists them with that load.
  putRemote("/docs/later.txt", "later");
  server_->faults().recordRequests(true);
  log::Capture logs;
  daemon_->requestCatchUp("test");
  ASSERT_TRUE(eventually([&] { return logs.contains("sync cycle complete"); }));
  ASSERT_TRUE(daemon_->Stop());
  EXPECT_EQ(readLocal("/docs/later.txt"), "later");
  EXPECT_EQ(treeFetches(), folders);
}

TEST_F(StartTest, FailedFirstCycleOnlySetsTheErrorStatus) {
  FolderResolver resolver(remote_);
  const std::string root = resolver.Load().value().at(0);
  server_->faults().failNext("/api/sync/merkle/", 1, 500, R"({"error":"boom"})");
  // The folder resolver reads the tree once at start, the cycle once more.
  server_->faults().failNext("/api/folders/" + root + "/tree", 2, 500, R"({"error":"boom"})");
  const std::string expected =
      fmt::format("get folder tree {}: API error (500): {{\"error\":\"boom\"}}", root);

  log::Capture logs;
  ASSERT_TRUE(daemon_->Start());
  EngineStatus s = daemon_->status();
  EXPECT_EQ(s.status, StatusError);
  EXPECT_EQ(s.lastError, expected);
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point{});
  EXPECT_EQ(logs.count("Initial sync error: " + expected), 1);
  EXPECT_TRUE(warnedBeside(logs, "Initial sync error: ", "sync cycle failed", "error", expected));
  EXPECT_TRUE(daemon_->status().channelConnected);
  EXPECT_TRUE(daemon_->Stop());
}

TEST_F(StartTest, OnlyLeftoversOfThisProgramAreRemovedAndUsersFilesOfSuchNamesSync) {
  writeLocal("/a.txt", "alpha");
  // What a daemon killed mid-download leaves behind.
  writeLocal("/.quorvel/.quorvel-dl-123", "partial");
  writeLocal("/.quorvel/.quorvel-dl-77.at", "docs");
  writeLocal("/docs/.quorvel-dl-77.tmp", "partial beside its target");
  // The user's own files that merely look like them.
  writeLocal("/.quorvel-dl-123", "a user's file");
  writeLocal("/docs/deep/.quorvel-dl-4294967295", "another");
  // And what a daemon killed while saving its state leaves behind.
  writeLocal("/.quorvel/.sync_state_Ab3x9Q.tmp", "{\"files\":");
  writeLocal("/.quorvel/.sync_state_sums_Zq81pL.tmp", "{");
  writeLocal("/.quorvel/.sync_state_journal_gMq2iz.tmp", "{\"op\":");
  writeLocal("/.quorvel/.sync_state_notes.txt", "not ours");

  log::Capture logs;
  ASSERT_TRUE(daemon_->Start());
  for (const char* leftover :
       {"/.quorvel/.sync_state_Ab3x9Q.tmp", "/.quorvel/.sync_state_sums_Zq81pL.tmp",
        "/.quorvel/.sync_state_journal_gMq2iz.tmp"}) {
    EXPECT_FALSE(std::filesystem::exists(localPath(leftover))) << leftover;
  }
  EXPECT_EQ(readLocal("/.quorvel/.sync_state_notes.txt"), "not ours");
  EXPECT_EQ(logs.find("leftover state files removed").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(localPath("/.quorvel/.quorvel-dl-123")));
  EXPECT_FALSE(std::filesystem::exists(localPath("/docs/.quorvel-dl-77.tmp")));
  const auto removed = logs.find("leftover download files removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].attr("count"), "2");

  // The user's files stay and sync like any others; a download file is
  // never taken for one.
  EXPECT_EQ(readLocal("/.quorvel-dl-123"), "a user's file");
  EXPECT_EQ(readLocal("/docs/deep/.quorvel-dl-4294967295"), "another");
  auto remote = remoteFiles();
  EXPECT_EQ(remote.size(), 3u);
  EXPECT_TRUE(remote.contains("/a.txt"));
  EXPECT_TRUE(remote.contains("/.quorvel-dl-123"));
  EXPECT_TRUE(remote.contains("/docs/deep/.quorvel-dl-4294967295"));
  EXPECT_TRUE(daemon_->Stop());
}

TEST_F(StartTest, DamagedStateAndRefusedChannelAreOnlyLogged) {
  syncDir_.write(".quorvel/sync_state.json", "{damaged");
  server_->faults().refuseWebSockets(true);

  log::Capture logs;
  ASSERT_TRUE(daemon_->Start());
  EXPECT_EQ(logs.count("Warning: could not load sync state: "), 1);
  EXPECT_EQ(logs.count("WebSocket connect failed (will retry): "), 1);
  EXPECT_TRUE(warnedBeside(logs, "WebSocket connect failed (will retry): ",
                           "notification channel not connected; retrying in the background",
                           "error", ""));
  EXPECT_EQ(daemon_->status().status, StatusIdle);
  // The cycle ran from an empty state and wrote a sound file.
  StateStore saved(syncDir_.path());
  EXPECT_TRUE(saved.Load());

  // The channel comes up once the server takes it.
  server_->faults().refuseWebSockets(false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!daemon_->status().channelConnected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(daemon_->status().channelConnected);
  EXPECT_TRUE(daemon_->Stop());
}

}  // namespace
}  // namespace quorvel
