#include "synccore/engine/engine.h"

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "synccore/testing/engine_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(EngineRecordTest, NewEngineAndStatus) {
  testutil::TempDir dir;
  FakeClock clock(std::chrono::system_clock::time_point(1000s));
  auto engine = NewSyncEngine({"http://127.0.0.1:9///", "tok", dir.path(), {}}, {.clock = &clock});
  EXPECT_EQ(engine->apiClient().baseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(engine->wsClient().url(), "ws://127.0.0.1:9/api/sync/ws");
  EXPECT_EQ(engine->stateStore().path(), dir.path() + "/.quorvel/sync_state.json");

  EngineStatus s = engine->status();
  EXPECT_EQ(s.status, StatusOffline);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point{});

  engine->setError(Error("boom"));
  s = engine->status();
  EXPECT_EQ(s.status, StatusError);
  EXPECT_EQ(s.lastError, "boom");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point{});

  clock.advance(5s);
  engine->setStatus(StatusIdle);
  s = engine->status();
  EXPECT_EQ(s.status, StatusIdle);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.lastSync, std::chrono::system_clock::time_point(1005s));

  engine->setStatus(StatusSyncing);
  EXPECT_EQ(engine->status().lastSync, std::chrono::system_clock::time_point(1005s));
  EXPECT_STREQ(syncStatusName(engine->status().status), "syncing");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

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
