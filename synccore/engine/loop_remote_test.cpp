// The reaction to server notifications, through the engine against the
// reference server and a real sync directory.
#include <filesystem>

#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class RemoteChangeTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(engine_->folderResolver().Load());
    engine_->stateStore().EnsureThreeTrees();
  }

  // The notification the server would send for a stored file.
  WSMessage event(const std::string& action, const FileInfo& f, const std::string& path = "") {
    Json e = {{"action", action}, {"folder_id", f.FolderID}, {"path", path.empty() ? f.Path : path},
              {"hash", f.Hash},   {"version", f.Version},    {"file_id", f.ID}};
    return WSMessage{"file_changed", e};
  }
};

TEST_F(RemoteChangeTest, OtherMessagesChangeNothing) {
  log::Capture logs;
  engine_->onWSMessage({"pong", Json()});
  engine_->onWSMessage({"file_changed", Json("not an object")});
  engine_->onWSMessage({"file_changed", Json{{"version", "x"}}});
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(engine_->status().status, StatusOffline);
  EXPECT_FALSE(stateOnDisk());
}

// This side uploads an edit and the user removes the file before the
// server's notification of that upload arrives here.
TEST_F(RemoteChangeTest, OwnUploadOfAFileRemovedSinceIsNotFetchedBack) {
  synced("/a.txt", "base");
  writeLocal("/a.txt", "edited here");
  engine_->onLocalChange(localPath("/a.txt"));
  const FileInfo mine = remoteFiles().at("/a.txt");
  ASSERT_EQ(mine.Hash, sha256Hex("edited here"));
  std::filesystem::remove(localPath("/a.txt"));
  engine_->onWSMessage(event("update", mine));
  EXPECT_FALSE(std::filesystem::exists(localPath("/a.txt")));
  // The deletion, reported by the watcher, reaches the server.
  engine_->onLocalChange(localPath("/a.txt"));
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
}

// The user renames the directory a download is for between the plan and
// the moment the file takes its name: nothing lands in the renamed
// directory; the download goes back to be decided anew, as the path
// stands then.
TEST_F(RemoteChangeTest, ADownloadIntoADirectoryRenamedMeanwhileIsDecidedAnew) {
  synced("/g2/old.txt", "there before");
  const FileInfo f = putRemote("/g2/new.txt", "from elsewhere");
  bool renamed = false;
  ScopedNamingHook hook([&](NamingMoment moment) {
    if (moment != NamingMoment::Before || std::exchange(renamed, true)) return;
    std::filesystem::rename(localPath("/g2"), localPath("/g9"));
  });
  log::Capture logs;
  engine_->onWSMessage(event("create", f, "/g2/new.txt"));
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(std::filesystem::exists(localPath("/g9/new.txt")));
  EXPECT_EQ(readLocal("/g9/old.txt"), "there before");
  EXPECT_EQ(readLocal("/g2/new.txt"), "from elsewhere");
  EXPECT_TRUE(logs.contains("moved meanwhile"));
  EXPECT_EQ(engine_->status().pending, 0u);
}

TEST_F(RemoteChangeTest, UpdateOfAnUnchangedFileIsDownloaded) {
  synced("/docs/a.txt", "v1");
  FileInfo v2 = putRemote("/docs/a.txt", "v2");
  log::Capture logs;
  engine_->onWSMessage(event("update", v2));  // the event carries the path within the folder
  auto received = logs.find("remote change received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].attr("path"), "/docs/a.txt");
  EXPECT_EQ(received[0].attr("action"), "update");
  EXPECT_EQ(readLocal("/docs/a.txt"), "v2");
  auto s = engine_->stateStore().GetSyncedState("/docs/a.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Hash, v2.Hash);
  EXPECT_EQ(s->Version, v2.Version);
  EXPECT_EQ(syncedOnDisk("/docs/a.txt"), s);
  EXPECT_EQ(engine_->status().status, StatusIdle);
}

TEST_F(RemoteChangeTest, NewFileIsDownloaded) {
  FileInfo f = putRemote("/new.txt", "fresh");
  engine_->onWSMessage(event("create", f));
  EXPECT_EQ(readLocal("/new.txt"), "fresh");
}

// The watcher reports the rename that puts a download in place. Reported as
// nothing but that rename, with the file as it was placed, it is known to
// hold what was placed; another file renamed onto the name, or a write after
// the rename, is read and goes up.
TEST_F(RemoteChangeTest, ADownloadsOwnRenameNeedsNoReadButAnythingMoreIs) {
  for (const char* name : {"/own.txt", "/swapped.txt", "/written.txt"}) {
    engine_->onWSMessage(event("create", putRemote(name, "server")));
    ASSERT_EQ(readLocal(name), "server");
  }
  engine_->loop().localChanged(localPath("/own.txt"), ChangeKind::NameOnly);
  engine_->loop().runUntilIdle();
  EXPECT_EQ(remoteFiles().at("/own.txt").Hash, sha256Hex("server"));

  writeLocal("/elsewhere.txt", "SERVER");
  std::filesystem::rename(localPath("/elsewhere.txt"), localPath("/swapped.txt"));
  engine_->loop().localChanged(localPath("/swapped.txt"), ChangeKind::NameOnly);
  writeLocal("/written.txt", "SERVER");
  engine_->loop().localChanged(localPath("/written.txt"), ChangeKind::Any);
  engine_->loop().runUntilIdle();
  EXPECT_EQ(remoteFiles().at("/swapped.txt").Hash, sha256Hex("SERVER"));
  EXPECT_EQ(remoteFiles().at("/written.txt").Hash, sha256Hex("SERVER"));
}

TEST_F(RemoteChangeTest, FileMadeHereBeforeTheWatcherSawItIsKeptBesideTheServers) {
  // Not in any tree yet: only the disk shows it.
  writeLocal("/both.txt", "mine");
  FileInfo theirs = putRemote("/both.txt", "theirs");
  engine_->onWSMessage(event("create", theirs));
  EXPECT_EQ(readLocal("/both.txt"), "mine");
  EXPECT_EQ(remoteFiles()["/both.txt"].Hash, sha256Hex("mine"));
  EXPECT_EQ(conflictCopies("both"), std::vector<std::string>{"theirs"});
}

TEST_F(RemoteChangeTest, NotificationOfTheSyncedContentFetchesNothing) {
  // Our own upload coming back while the file is being edited again.
  synced("/a.txt", "v1");
  const FileInfo v1 = remoteFiles().at("/a.txt");
  writeLocal("/a.txt", "edited again");
  server_->faults().failNext("/api/sync/download/", 10, 500, "no download expected");
  log::Capture logs;
  engine_->onWSMessage(event("update", v1));
  EXPECT_EQ(readLocal("/a.txt"), "edited again");
  EXPECT_FALSE(logs.contains("Conflict detected"));
  EXPECT_FALSE(logs.contains("file downloaded"));
}

TEST_F(RemoteChangeTest, OwnUploadIsNotDownloadedAgain) {
  // The file on disk already holds the notified content (this daemon just
  // uploaded it): any download would fail here.
  writeLocal("/mine.txt", "uploaded by me");
  FileInfo f = putRemote("/mine.txt", "uploaded by me");
  server_->faults().failNext("/api/sync/download/", 10, 500, "no download expected");
  log::Capture logs;
  engine_->onWSMessage(event("create", f));
  EXPECT_EQ(engine_->status().status, StatusIdle);
  EXPECT_FALSE(logs.contains("file downloaded"));
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/mine.txt")->Hash, f.Hash);
}

TEST_F(RemoteChangeTest, UpdateOfALocallyEditedFileKeepsBoth) {
  synced("/a.txt", "base");
  writeLocal("/a.txt", "mine");
  engine_->stateStore().SetLocalState("/a.txt", {.Hash = sha256Hex("mine")});
  FileInfo theirs = putRemote("/a.txt", "theirs");
  log::Capture logs;
  engine_->onWSMessage(event("update", theirs));
  EXPECT_TRUE(logs.contains("Conflict detected for /a.txt (remote changed while local edited)"));
  EXPECT_EQ(readLocal("/a.txt"), "mine");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("mine"));
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
}

TEST_F(RemoteChangeTest, DeleteRemovesAnUnchangedFile) {
  synced("/a.txt", "x");
  FileInfo f = remoteFiles()["/a.txt"];
  engine_->onWSMessage(event("delete", f));
  EXPECT_FALSE(std::filesystem::exists(localPath("/a.txt")));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/a.txt"));
  // A delete for a path without a local file is forgotten as well.
  engine_->stateStore().SetRemoteState("/gone.txt", {.Hash = "h"});
  engine_->onWSMessage(event("delete", FileInfo{.Path = "/gone.txt"}));
  EXPECT_FALSE(engine_->stateStore().GetRemoteState("/gone.txt"));
}

TEST_F(RemoteChangeTest, DeleteOfALocallyEditedFileUploadsItAgain) {
  synced("/a.txt", "base");
  FileInfo f = remoteFiles()["/a.txt"];
  ASSERT_TRUE(remote_->DeleteFile(f.Path, f.FolderID));
  writeLocal("/a.txt", "edited");
  engine_->stateStore().SetLocalState("/a.txt", {.Hash = sha256Hex("edited")});
  log::Capture logs;
  engine_->onWSMessage(event("delete", f));
  EXPECT_TRUE(logs.contains("Conflict: remote deleted but local edited /a.txt"));
  EXPECT_EQ(logs.count("conflict: "), 0);  // the sync cycle's WARN records
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("edited"));
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Hash, sha256Hex("edited"));
}

TEST_F(RemoteChangeTest, DeleteOfAFileEditedSinceTheLastObservationUploadsItAgain) {
  // The edit has not reached the state yet (the watcher has not reported
  // it): the file on disk still must not be removed.
  synced("/a.txt", "base");
  FileInfo f = remoteFiles()["/a.txt"];
  ASSERT_TRUE(remote_->DeleteFile(f.Path, f.FolderID));
  writeLocal("/a.txt", "fresh edit");
  engine_->onWSMessage(event("delete", f));
  EXPECT_EQ(readLocal("/a.txt"), "fresh edit");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("fresh edit"));
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Hash, sha256Hex("fresh edit"));
}

TEST_F(RemoteChangeTest, PathOfAnUnknownFolderIsTakenAsItIs) {
  FileInfo f = putRemote("/b.txt", "b");
  f.FolderID = "unknown-folder";
  engine_->onWSMessage(event("create", f, "/b.txt"));
  EXPECT_EQ(readLocal("/b.txt"), "b");
}

TEST_F(RemoteChangeTest, UnknownFoldersReloadTheFolderListAtMostOnceInAWhile) {
  // Folders made elsewhere after this device loaded its folders.
  const FileInfo f = putRemote("/n/b.txt", "b");
  const auto listings = [&] {
    int n = 0;
    for (const auto& r : requestsTo("/api/folders"))
      n += r.method == "GET" && r.path == "/api/folders";
    return n;
  };
  server_->faults().recordRequests(true);
  log::Capture logs;
  // One load serves the flood that comes while it runs; one soon after it
  // waits for the next load, which comes once a while has passed.
  for (int i = 0; i < 50; ++i) engine_->loop().notified(event("create", f));
  engine_->loop().runUntilIdle();
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(readLocal("/n/b.txt"), "b");
  // The test's own upload lists the folders too; those listings are not
  // the engine's.
  const int before = listings();
  const FileInfo later = putRemote("/m/c.txt", "c");
  const int own = listings() - before;
  engine_->onWSMessage(event("create", later));
  EXPECT_EQ(listings() - own, 1);
  EXPECT_FALSE(std::filesystem::exists(localPath("/m/c.txt")));

  engine_->advance(kFolderReloadInterval);
  EXPECT_EQ(listings() - own, 2);
  EXPECT_EQ(readLocal("/m/c.txt"), "c");
  EXPECT_EQ(logs.count("Catch-up sync: "), 0);
}

// A notification whose folder the reload does not find either names its
// file within a folder of unknown path: nothing lands at a guessed place,
// and the catch-up cycle brings the file where it is.
TEST_F(RemoteChangeTest, AFolderStillUnknownAfterTheReloadIsLeftToTheCatchUp) {
  FileInfo f = putRemote("/g1/f0.txt", "there");
  f.FolderID = "no-such-folder";
  log::Capture logs;
  engine_->onWSMessage(event("create", f));
  EXPECT_EQ(logs.count("Catch-up sync: notification for an unknown folder"), 1);
  EXPECT_FALSE(std::filesystem::exists(localPath(f.Path)));
  EXPECT_EQ(readLocal("/g1/f0.txt"), "there");
}

TEST_F(RemoteChangeTest, FailedDownloadRecordsTheErrorAndNothingAsSynced) {
  FileInfo f = putRemote("/a.txt", "x");
  server_->faults().failNext("/api/sync/download/", 4, 500, "broken");
  log::Capture logs;
  engine_->onWSMessage(event("create", f));
  for (auto wait : {1s, 2s, 4s}) engine_->advance(wait);
  EXPECT_TRUE(logs.contains("Download error: download failed: 500"));
  EXPECT_EQ(engine_->status().status, StatusError);
  EXPECT_EQ(engine_->status().lastError, "download failed: 500");
  EXPECT_FALSE(syncedOnDisk("/a.txt"));
}

// A download waits for its retry while a newer version reaches the server
// and a catch-up cycle fetches that one: the retry must not bring back the
// version the old notification named.
TEST_F(RemoteChangeTest, ANotificationOlderThanACyclesListingFetchesNothingAfterIt) {
  const FileInfo v1 = putRemote("/a.txt", "old");
  server_->faults().failNext("/api/sync/download/", 1, 500, "broken");
  engine_->onWSMessage(event("create", v1));
  ASSERT_EQ(engine_->status().pending, 1u);
  putRemote("/a.txt", "new");
  engine_->loop().requestCatchUp("test");
  engine_->loop().runUntilIdle();
  ASSERT_EQ(readLocal("/a.txt"), "new");
  engine_->advance(2s);
  EXPECT_EQ(readLocal("/a.txt"), "new");
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Hash, sha256Hex("new"));
  EXPECT_EQ(engine_->status().pending, 0u);
}

// The first cycle lists from the trees loaded at start, before a deletion
// elsewhere whose notification came in before the cycle began: the cycle
// finds nothing to do, and the notification still deletes the file here.
TEST_F(RemoteChangeTest, ANotificationNewerThanTheCyclesListingIsStillCarriedOut) {
  synced("/a.txt", "there");
  const FileInfo gone = remoteFiles().at("/a.txt");
  ASSERT_TRUE(engine_->listNextCycleFromNow());
  ASSERT_TRUE(remote_->DeleteFile(gone.Path, gone.FolderID));
  engine_->loop().notified(event("delete", gone));
  engine_->loop().runFirstCycle();
  engine_->loop().runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(localPath("/a.txt")));
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/a.txt"));
  EXPECT_EQ(engine_->status().pending, 0u);
}

}  // namespace
}  // namespace quorvel
