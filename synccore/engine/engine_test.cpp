// The engine facade and its status, and the fixture the engine's tests share.
#include "synccore/engine/engine.h"

#include <gtest/gtest.h>

#include "synccore/testing/engine_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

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

class EngineFixtureSmokeTest : public EngineFixture {};

TEST_F(EngineFixtureSmokeTest, PutRemoteIsListedUnderItsSyncPath) {
  putRemote("/a.txt", "top");
  putRemote("/docs/sub/b.txt", "deep");
  FileInfo again = putRemote("/a.txt", "top v2");
  EXPECT_EQ(again.Version, 2);
  auto files = remoteFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("/a.txt").Hash, sha256Hex("top v2"));
  EXPECT_EQ(files.at("/docs/sub/b.txt").Hash, sha256Hex("deep"));
}

}  // namespace
}  // namespace quorvel
