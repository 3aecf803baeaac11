// Moves and local copies carried out against the reference server and a
// real sync directory: content this device holds is never fetched, content
// moved here is never sent, and nothing is lost when a move cannot be made.
#include <gtest/gtest.h>

#include <filesystem>

#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class MoveTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(engine_->folderResolver().Load());
  }
  size_t downloads() {
    return requestsTo("/api/sync/download/").size() + requestsTo("/api/sync/batch/download").size();
  }
  // The plan of another device's move of from to to, as this side sees it.
  std::vector<DiffEntry> movedElsewhere(const std::string& from, const std::string& to) {
    const FileInfo moved = remoteFiles().at(to);
    DiffEntry down = remoteEntry(DiffDownload, to, moved);
    down.Source = from;
    return {DiffEntry{.Action = DiffDeleteLocal, .Path = from}, down};
  }
};

TEST_F(MoveTest, AFileMovedElsewhereIsRenamedHereAndItsEmptiedFolderGoes) {
  synced("/d/a.txt", "moved content");
  putRemote("/f/a.txt", "moved content");
  server_->faults().recordRequests(true);
  log::Capture logs;

  const auto done = engine_->executeBatchDiffs(movedElsewhere("/d/a.txt", "/f/a.txt"));

  EXPECT_EQ(done, (std::set<std::string>{"/d/a.txt", "/f/a.txt"}));
  EXPECT_EQ(readLocal("/f/a.txt"), "moved content");
  EXPECT_FALSE(fs::exists(localPath("/d")));
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(logs.contains("file moved locally"));
}

// The old name holds an edit made since the plan: it stays, and the new
// name is fetched as any download.
TEST_F(MoveTest, AMoveWhoseSourceChangedFallsBackAndKeepsTheEdit) {
  synced("/d/a.txt", "moved content");
  putRemote("/f/a.txt", "moved content");
  const std::vector<DiffEntry> plan = movedElsewhere("/d/a.txt", "/f/a.txt");
  writeLocal("/d/a.txt", "edited here meanwhile");
  server_->faults().recordRequests(true);

  const auto done = engine_->executeBatchDiffs(plan);

  EXPECT_EQ(done, (std::set<std::string>{"/f/a.txt"}));
  EXPECT_EQ(readLocal("/d/a.txt"), "edited here meanwhile");
  EXPECT_EQ(readLocal("/f/a.txt"), "moved content");
  EXPECT_EQ(downloads(), 1u);
}

// A download of content another local file holds copies it, verified by
// its hash; a holder whose content changed makes it a download after all.
TEST_F(MoveTest, ContentHeldHereIsCopiedAndVerified) {
  synced("/keep.txt", "shared content");
  putRemote("/copy.txt", "shared content");
  putRemote("/other.txt", "other content");
  DiffEntry copy = remoteEntry(DiffDownload, "/copy.txt");
  copy.Source = "/keep.txt";
  DiffEntry stale = remoteEntry(DiffDownload, "/other.txt");
  stale.Source = "/keep.txt";  // holds other content
  server_->faults().recordRequests(true);

  const auto done = engine_->executeBatchDiffs({copy, stale});

  EXPECT_EQ(done, (std::set<std::string>{"/copy.txt", "/other.txt"}));
  EXPECT_EQ(readLocal("/keep.txt"), "shared content");
  EXPECT_EQ(readLocal("/copy.txt"), "shared content");
  EXPECT_EQ(readLocal("/other.txt"), "other content");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
}

// A file moved here is registered under its new name by its content, and
// its old name deleted after it; when the server refuses the new name, the
// old one stays.
TEST_F(MoveTest, AFileMovedHereIsRegisteredThenItsOldNameDeleted) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "new name refused" : "moved");
    const std::string from = refused ? "/d/r.txt" : "/d/a.txt";
    const std::string to = refused ? "/e/r.txt" : "/e/a.txt";
    const std::string content = "content of " + from;
    const NodeState node = synced(from, content);
    fs::create_directories(localPath("/e"));
    fs::rename(localPath(from), localPath(to));
    DiffEntry up{.Action = DiffUpload, .Path = to, .LocalHash = node.Hash, .Source = from};
    DiffEntry gone = remoteEntry(DiffDeleteRemote, from);
    server_->faults().recordRequests(true);
    if (refused) server_->faults().failNext("/api/sync/upload/init", 1, 500, "down");

    const auto done = engine_->executeBatchDiffs({gone, up});

    const auto files = remoteFiles();
    EXPECT_EQ(files.contains(from), refused);
    EXPECT_EQ(files.contains(to), !refused);
    EXPECT_EQ(done.size(), refused ? 0u : 2u);
    EXPECT_TRUE(requestsTo("/api/sync/upload/chunk").empty());  // no content sent
  }
}

}  // namespace
}  // namespace quorvel
