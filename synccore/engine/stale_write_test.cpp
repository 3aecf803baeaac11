// Both sides change one file while apart: the server refuses a write or
// delete based on the version it replaced, and the engine turns the refusal
// into a conflict (both versions kept) instead of losing either.
#include <filesystem>

#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class StaleWriteTest : public CycleFixture {
 protected:
  // The file synced on both sides, then an engine that knows it as synced.
  std::unique_ptr<EngineRig> syncedEngine(const std::string& syncPath, const std::string& content) {
    writeLocal(syncPath, content);
    EXPECT_TRUE(syncOnce());
    return newEngine();
  }

  void expectRefusalLogged(const log::Capture& logs, const std::string& syncPath) {
    auto records = logs.find("remote changed meanwhile");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().level, log::Level::Info);
    EXPECT_EQ(records.front().attr("path"), syncPath);
  }
};

TEST_F(StaleWriteTest, EditsOnBothSidesWhileApartKeepBothVersions) {
  struct Case {
    std::string stem;  // text goes up as a delta, binary content whole
    std::string base, mine, theirs;
  };
  const std::vector<Case> cases = {
      {"text", "base\nline\n", "mine\nline\n", "theirs\nline\n"},
      {"binary", std::string("b\0se", 4), std::string("m\0ne", 4), std::string("th\0irs", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string path = "/" + c.stem + ".dat";
    auto engine = syncedEngine(path, c.base);
    putRemote(path, c.theirs);  // another device, while this one is apart
    writeLocal(path, c.mine);

    // The refused upload asks for a catch-up cycle, which keeps both.
    log::Capture logs;
    engine->onLocalChange(localPath(path));
    expectRefusalLogged(logs, path);
    EXPECT_FALSE(logs.contains("Delta upload failed for " + path +
                               ", falling back to full upload: apply text delta: API error (412)"));
    EXPECT_TRUE(logs.contains("Catch-up sync: remote changed meanwhile: " + path));
    EXPECT_NE(engine->status().status, StatusError);
    EXPECT_EQ(readLocal(path), c.mine);
    EXPECT_EQ(remoteFiles()[path].Hash, sha256Hex(c.mine));
    EXPECT_EQ(conflictCopies(c.stem), std::vector<std::string>{c.theirs});
  }
}

TEST_F(StaleWriteTest, AStaleDeleteLeavesTheNewerVersion) {
  auto engine = syncedEngine("/a.txt", "base");
  putRemote("/a.txt", "theirs");
  std::filesystem::remove(localPath("/a.txt"));
  log::Capture logs;
  engine->onLocalChange(localPath("/a.txt"));
  expectRefusalLogged(logs, "/a.txt");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("theirs"));
  EXPECT_NE(engine->status().status, StatusError);

  // Deleted here, changed there: the change wins.
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readLocal("/a.txt"), "theirs");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("theirs"));

  // The same refusal for a deletion planned by a cycle from an older listing.
  const FileInfo listed = remoteFiles()["/a.txt"];
  putRemote("/a.txt", "newer");
  auto r = engine->executor().deleteRemoteFile(remoteEntry(DiffDeleteRemote, "/a.txt", listed));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::remote_changed)) << r.error().message();
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("newer"));
}

TEST_F(StaleWriteTest, ADeleteThatFailsWhileTheServerIsDownIsCarriedOutByTheNextCycle) {
  auto engine = syncedEngine("/a.txt", "x");
  std::filesystem::remove(localPath("/a.txt"));
  server_->faults().failNext("/api/sync/delete", 4, 503, "down");
  log::Capture logs;
  engine->onLocalChange(localPath("/a.txt"));
  for (auto wait : {1s, 2s, 4s}) engine->advance(wait);  // the quick retries
  EXPECT_EQ(logs.count("Remote delete failed for /a.txt: "), 1);
  EXPECT_EQ(engine->status().status, StatusError);
  EXPECT_TRUE(remoteFiles().contains("/a.txt"));

  // A new run from the saved state: deleted here, unchanged there.
  ASSERT_TRUE(newEngine()->initialSync());
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
  EXPECT_FALSE(localExists("/a.txt"));
  expectForgotten(savedState(), "/a.txt");
}

TEST_F(StaleWriteTest, UploadsOfAPlanBasedOnAnOlderListingBecomeConflicts) {
  // Small files go in one inline batch, larger ones alone; a file in a
  // folder is named within it on the wire and by its sync path here.
  struct Case {
    std::string stem, dir, mine;
  };
  const std::vector<Case> cases = {
      {"small", "", "mine\n"},
      {"small", "docs", "mine, in a folder\n"},  // unknown content goes inline
      {"large", "", std::string(kSmallFileThreshold + 10, 'm') + "\n"},
  };
  for (const auto& [stem, dir, mine] : cases) {
    SCOPED_TRACE(dir + "/" + stem);
    const std::string path = (dir.empty() ? "/" : "/" + dir + "/") + stem + ".txt";
    auto engine = syncedEngine(path, "base\n");
    const FileInfo listed = remoteFiles()[path];
    putRemote(path, "theirs\n");  // stored between the listing and the upload

    DiffEntry entry = uploadEntry(path, mine);
    entry.RemoteHash = listed.Hash;
    entry.RemoteFile = std::make_shared<const FileInfo>(listed);
    entry.Version = listed.Version;
    log::Capture logs;
    EXPECT_TRUE(engine->executeBatchDiffs({entry}).empty());
    expectRefusalLogged(logs, path);
    EXPECT_EQ(remoteFiles()[path].Hash, sha256Hex("theirs\n"));

    ASSERT_TRUE(engine->initialSync());
    EXPECT_EQ(remoteFiles()[path].Hash, sha256Hex(mine));
    EXPECT_EQ(conflictCopies(stem, dir), std::vector<std::string>{"theirs\n"});
  }
}

TEST_F(StaleWriteTest, CatchUpsThatKeepRunningBackToBackWaitLongerEachTime) {
  // A server that refuses every upload: each refusal asks for a catch-up,
  // whose upload is refused again.
  server_->faults().failNext("/api/sync/upload/init", 1000, 412,
                             R"({"error":"the file changed on the server","file":null})");
  writeLocal("/big.bin", std::string(kSmallFileThreshold + 1, 'b'));  // not inline
  log::Capture logs;
  auto engine = newEngine();
  engine->loop().requestCatchUp("test");
  // Two in a row run at once, the next ones wait 1, 2, 4, 8 s (fake time).
  engine->loop().runUntilIdle();
  EXPECT_EQ(logs.count("sync cycle complete"), 2);
  for (auto wait : {1s, 2s, 4s}) engine->advance(wait);
  EXPECT_EQ(logs.count("sync cycle complete"), 5);
  std::vector<std::string> waits;
  for (const log::Record& r : logs.records()) {
    if (r.msg.starts_with("Catch-up sync in ")) waits.push_back(r.msg);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"Catch-up sync in 1s: 2 ran back to back",
                                             "Catch-up sync in 2s: 3 ran back to back",
                                             "Catch-up sync in 4s: 4 ran back to back",
                                             "Catch-up sync in 8s: 5 ran back to back"}));
}

}  // namespace
}  // namespace quorvel
