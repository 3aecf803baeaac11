// The engine facade and its status, and the fixture the engine's tests share.
#include "synccore/engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "synccore/testing/engine_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Building an engine must have no effect on disk or on its status: Start is never called here, so
// the state path is only worked out from the sync directory, which itself must not come into
// being. The clock stands at 1000 s, yet lastSync stays at the epoch, since construction is not a
// sync.
TEST(EngineRecordTest, NewEngineIsOfflineAndTouchesNothing) {
  testutil::TempDir dir;
  FakeClock clock(std::chrono::system_clock::time_point(1000s));
  auto engine =
      NewSyncEngine({"http://127.0.0.1:9///", "tok", dir.path() + "/sync", {}}, {.clock = &clock});
  EXPECT_EQ(engine->stateStore().path(), dir.path() + "/sync/.quorvel/sync_state.json");
  const EngineStatus s = engine->status();
  EXPECT_EQ(s.status, StatusOffline);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.pending, 0u);
  EXPECT_FALSE(s.channelConnected);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sync"));
}

// An error at 1000 s leaves lastSync at the epoch, because nothing has been synced yet. Going idle
// at 1005 s both stamps that time and drops the error text; turning to syncing afterwards must
// leave the 1005 s stamp alone.
TEST(StatusBoardTest, IdleRecordsTheTimeAndClearsTheErrorWhichKeepsIt) {
  FakeClock clock(std::chrono::system_clock::time_point(1000s));
  StatusBoard board(clock);
  board.setError(Error("boom"));
  EngineStatus s = board.snapshot();
  EXPECT_EQ(s.status, StatusError);
  EXPECT_EQ(s.lastError, "boom");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point{});

  clock.advance(5s);
  board.setStatus(StatusIdle);
  s = board.snapshot();
  EXPECT_EQ(s.status, StatusIdle);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point(1005s));

  board.setStatus(StatusSyncing);
  EXPECT_EQ(board.snapshot().lastSync, std::chrono::system_clock::time_point(1005s));
  EXPECT_STREQ(syncStatusName(board.snapshot().status), "syncing");
}

TEST(TransferMeterTest, CountsUntilEverythingAnnouncedHasEnded) {
  TransferMeter meter;
  EXPECT_FALSE(meter.progress());
  meter.add(3, 300);
  meter.done(1, 100);
  meter.add(1, 50);  // a live change joins the plan under way
  // Totals add up across calls: 3 + 1 files and 300 + 50 bytes announced, of which 1 file and 100
  // bytes have ended.
  EXPECT_EQ(meter.progress(), (TransferProgress{1, 4, 100, 350}));
  meter.done(3, 250);
  // The last 3 files and 250 bytes bring the count to 4 of 4 and 350 of 350, at which point the
  // meter reports nothing and forgets its totals.
  EXPECT_FALSE(meter.progress());  // and the next work counts from zero
  meter.add(1, 10);
  EXPECT_EQ(meter.progress(), (TransferProgress{0, 1, 0, 10}));
}

class EngineFixtureSmokeTest : public EngineFixture {};

TEST_F(EngineFixtureSmokeTest, PutRemoteIsListedUnderItsSyncPath) {
  putRemote("/a.txt", "top");
  putRemote("/docs/sub/b.txt", "deep");
  // A second put to the same path makes version 2 of one file, so three puts list as two files.
  FileInfo again = putRemote("/a.txt", "top v2");
  EXPECT_EQ(again.Version, 2);
  auto files = remoteFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("/a.txt").Hash, sha256Hex("top v2"));
  EXPECT_EQ(files.at("/docs/sub/b.txt").Hash, sha256Hex("deep"));
}

// A paused daemon notes changes and starts no transfer, also after a
// restart, until resumed; it can tell about any one path meanwhile.
class PauseTest : public EngineFixture {
 protected:
  // The predicate runs again and again, so it must bear repetition. It is tried once more after
  // the deadline, which still counts a condition that came true during the last sleep.
  template <class Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(PauseTest, APauseLastsAcrossARestartUntilResumed) {
  auto daemon = newDaemon();
  ASSERT_TRUE(daemon->Start());
  ASSERT_TRUE(daemon->SetPaused(true));
  writeLocal("/while-paused.txt", "noted");
  ASSERT_TRUE(eventually([&] { return daemon->status().pending == 1; }));
  EXPECT_TRUE(daemon->status().paused);
  ASSERT_TRUE(daemon->Stop());
  daemon.reset();

  // The first engine object is gone by now, so the pause can only come from what it left on disk.
  daemon = newDaemon();
  ASSERT_TRUE(daemon->Start());  // no first cycle while paused
  EXPECT_TRUE(daemon->status().paused);
  const auto report = daemon->Explain("/while-paused.txt").value();
  EXPECT_EQ(report.action, TTDiffUpload);
  EXPECT_EQ(report.reason, "new here; it goes to the server");
  EXPECT_EQ(report.local->Hash, sha256Hex("noted"));
  EXPECT_FALSE(report.synced);
  EXPECT_FALSE(remoteFiles().contains("/while-paused.txt"));

  ASSERT_TRUE(daemon->SetPaused(false));
  EXPECT_TRUE(eventually([&] { return remoteFiles().contains("/while-paused.txt"); }));
  EXPECT_FALSE(daemon->status().paused);
  // The server holds the file a moment before this side records it synced.
  EXPECT_TRUE(
      eventually([&] { return daemon->Explain("/while-paused.txt")->action == TTDiffNone; }));
  // A path that climbs out of the sync directory gets an error, not a report.
  EXPECT_FALSE(daemon->Explain("/../outside.txt"));
  writeLocal("/.quorvelignore", "*.tmpx\n");
  writeLocal("/draft.tmpx", "not for the server");
  EXPECT_EQ(daemon->Explain("/draft.tmpx")->reason,
            "ignored by .quorvelignore: left as it is on both sides");
  EXPECT_TRUE(daemon->Stop());
}

}  // namespace
}  // namespace quorvel
