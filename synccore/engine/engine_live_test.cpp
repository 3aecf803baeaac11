// The running engine: the watcher and the notification channel carrying
// changes, and the catch-up cycles after missed events.
#include <cerrno>
#include <filesystem>
#include <thread>

#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class LiveEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    daemon_ = newDaemon();
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->Stop());
    }
  }

  // Polls until pred holds; tests never sleep for a fixed time.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  bool localHas(const std::string& syncPath, const std::string& content) {
    std::error_code ec;
    return std::filesystem::exists(localPath(syncPath), ec) && readLocal(syncPath) == content;
  }
  bool remoteHas(const std::string& syncPath, const std::string& content) {
    auto files = remoteFiles();
    auto it = files.find(syncPath);
    return it != files.end() && it->second.Hash == sha256Hex(content);
  }

  std::unique_ptr<SyncEngine> daemon_;
};

TEST_F(LiveEngineTest, LocalAndRemoteChangesTravelWhileRunning) {
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));

  writeLocal("/docs/local.txt", "from here");
  EXPECT_TRUE(eventually([&] { return remoteHas("/docs/local.txt", "from here"); }));

  putRemote("/remote.txt", "from elsewhere");
  EXPECT_TRUE(eventually([&] { return localHas("/remote.txt", "from elsewhere"); }));

  std::filesystem::remove(localPath("/docs/local.txt"));
  EXPECT_TRUE(eventually([&] { return !remoteFiles().contains("/docs/local.txt"); }));
}

// The watcher reports a removed or moved-away directory as one path; the
// synced files below it must still leave the server.
TEST_F(LiveEngineTest, FilesOfARemovedOrMovedAwayDirectoryLeaveTheServer) {
  // Written before the watcher starts, so that no event of their own is
  // pending when the directories go.
  writeLocal("/gone/a.txt", "a");
  writeLocal("/gone/sub/b.txt", "b");
  writeLocal("/moved/c.txt", "c");
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(remoteHas("/gone/sub/b.txt", "b") && remoteHas("/moved/c.txt", "c"));

  log::Capture logs;
  std::filesystem::remove_all(localPath("/gone"));
  std::filesystem::rename(localPath("/moved"), localPath("/renamed"));
  EXPECT_TRUE(eventually([&] {
    auto files = remoteFiles();
    return !files.contains("/gone/a.txt") && !files.contains("/gone/sub/b.txt") &&
           !files.contains("/moved/c.txt") && files.contains("/renamed/c.txt");
  }));
  EXPECT_GT(logs.count("Local delete detected: /gone"), 0);
  EXPECT_TRUE(localHas("/renamed/c.txt", "c"));
}

TEST_F(LiveEngineTest, ChangesMissedWhileTheChannelWasDownArriveAfterTheReconnect) {
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  log::Capture logs;
  server_->faults().refuseWebSockets(true);
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(eventually([&] { return !daemon_->status().channelConnected; }));
  putRemote("/missed.txt", "sent while nobody listened");
  ASSERT_TRUE(logs.waitFor(
      "Reconnect failed: dial " + wsURLFor(server_->url()) + ": bad handshake (503)", 5s));
  server_->faults().refuseWebSockets(false);
  EXPECT_TRUE(eventually([&] { return localHas("/missed.txt", "sent while nobody listened"); }));
  EXPECT_TRUE(logs.contains("Catch-up sync: notification channel reconnected"));
}

// A failing kernel watch costs no local change: the watcher takes a fresh
// one and the engine catches up with what it may have missed.
TEST_F(LiveEngineTest, LocalChangesStillTravelAfterAWatcherError) {
  ASSERT_TRUE(daemon_->Start());
  log::Capture logs;
  daemon_->TEST_watcher()->TEST_injectReadError(EIO);
  ASSERT_TRUE(logs.waitFor("Catch-up sync: file watcher lost events", 10s));
  for (const std::string path : {"/first.txt", "/docs/second.txt"}) {
    writeLocal(path, "written after the error");
    EXPECT_TRUE(eventually([&] { return remoteHas(path, "written after the error"); })) << path;
  }
  EXPECT_TRUE(logs.contains("watcher error: read inotify events: Input/output error"));
}

TEST_F(LiveEngineTest, CatchUpPicksUpFoldersMadeElsewhere) {
  ASSERT_TRUE(daemon_->Start());
  // A new top-level folder with a file, made by another device without a
  // notification reaching this one.
  server_->faults().refuseWebSockets(true);
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(eventually([&] { return !daemon_->status().channelConnected; }));
  putRemote("/projects/plan.txt", "v1");
  daemon_->requestCatchUp("test");
  ASSERT_TRUE(eventually([&] { return localHas("/projects/plan.txt", "v1"); }));
  // A later cycle keeps it: the folder takes part from now on.
  daemon_->requestCatchUp("again");
  log::Capture logs;
  daemon_->requestCatchUp("third");
  ASSERT_TRUE(logs.waitFor("sync cycle complete", 10s));
  EXPECT_TRUE(localHas("/projects/plan.txt", "v1"));
  EXPECT_TRUE(remoteHas("/projects/plan.txt", "v1"));
}

TEST_F(LiveEngineTest, LocalEditsDuringTheFirstCycleAreNotLost) {
  // A slow server keeps the first cycle busy while the user edits.
  putRemote("/existing.txt", "e");
  server_->faults().delay("/api/sync/merkle/", 300ms);
  std::thread editor([&] {
    std::this_thread::sleep_for(150ms);
    writeLocal("/during.txt", "written during the first cycle");
  });
  ASSERT_TRUE(daemon_->Start());
  editor.join();
  server_->faults().clear();
  EXPECT_TRUE(
      eventually([&] { return remoteHas("/during.txt", "written during the first cycle"); }));
}

TEST_F(LiveEngineTest, OwnUploadsDoNotComeBackAsDownloads) {
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  log::Capture logs;
  writeLocal("/echo.txt", "mine");
  ASSERT_TRUE(eventually([&] { return remoteHas("/echo.txt", "mine"); }));
  ASSERT_TRUE(logs.waitFor("remote change received", 5s));
  std::this_thread::sleep_for(100ms);  // let the handler finish with the echo
  EXPECT_FALSE(logs.contains("file downloaded"));
  EXPECT_EQ(requestsTo("/api/sync/download/").size(), 0u);
}

// Every answer to an upload was lost, yet the server stored the file; with
// the notification channel down nothing tells this side. When the user then
// removes the file, the deletion must still reach the server.
TEST_F(LiveEngineTest, AFileRemovedAfterItsUploadWentUnansweredLeavesTheServer) {
  putRemote("/elsewhere.txt", "mine");  // known content: the upload is one request
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  server_->faults().refuseWebSockets(true);
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(eventually([&] { return !daemon_->status().channelConnected; }));

  log::Capture logs;
  server_->faults().loseAnswer("/api/sync/upload/init", 100, 502, "");
  writeLocal("/mine.txt", "mine");
  // The quick retries go by on the engine's (fake) clock.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1s);
    return logs.count("Upload error for /mine.txt") > 0;
  }));
  ASSERT_TRUE(remoteHas("/mine.txt", "mine"));

  std::filesystem::remove(localPath("/mine.txt"));
  EXPECT_TRUE(eventually([&] { return !remoteFiles().contains("/mine.txt"); }));
  EXPECT_FALSE(localHas("/mine.txt", "mine"));
}

TEST_F(LiveEngineTest, StopLeavesNoThreadBehind) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // The in-process server has its own threads; count after it started.
  const auto before = threads();
  ASSERT_TRUE(daemon_->Start());
  ASSERT_TRUE(eventually([&] { return daemon_->status().channelConnected; }));
  ASSERT_TRUE(daemon_->Stop());
  // Dropping the engine closes its pooled connections, which ends the
  // server's threads serving them.
  daemon_.reset();
  EXPECT_TRUE(eventually([&] { return threads() <= before; }, 2s)) << threads() << " vs " << before;
}

}  // namespace
}  // namespace quorvel
