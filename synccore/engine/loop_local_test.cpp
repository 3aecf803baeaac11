// The reaction to settled local changes, through the engine against the
// reference server and a real sync directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "synccore/local/unsynced_link.h"
#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/warned_beside.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Each test arranges disk, server and stored states, reports a path with change(), then reads the
// results back. Checks follow change() directly, so the work it starts must be carried out by the
// time it returns. A retry after a failure runs only when the test moves the clock with advance().
class LocalChangeTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no change is judged with the
    // folders not loaded.
    ASSERT_TRUE(engine_->folderResolver().Load());
    engine_->stateStore().EnsureThreeTrees();
  }

  // Takes a path relative to the sync directory, starting with a slash, and reports the absolute
  // one. A path outside the sync directory has to go to onLocalChange() directly.
  void change(const std::string& syncPath) { engine_->onLocalChange(localPath(syncPath)); }
};

TEST_F(LocalChangeTest, NewFileIsUploadedAndRecordedWithTheServersVersion) {
  log::Capture logs;
  writeLocal("/docs/new.txt", "hello");
  change("/docs/new.txt");
  EXPECT_TRUE(logs.contains("Local change detected: /docs/new.txt"));
  auto files = remoteFiles();
  ASSERT_TRUE(files.count("/docs/new.txt"));
  EXPECT_EQ(files["/docs/new.txt"].Hash, sha256Hex("hello"));

  // All three trees must agree after an upload. Looking at the disk yields hash, size and mtime
  // but no version, so the server's version in the local tree shows it was filled in from the
  // upload's answer.
  auto& store = engine_->stateStore();
  for (auto state : {store.GetLocalState("/docs/new.txt"), store.GetRemoteState("/docs/new.txt"),
                     store.GetSyncedState("/docs/new.txt")}) {
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Hash, sha256Hex("hello"));
    EXPECT_EQ(state->Version, files["/docs/new.txt"].Version);  // not 0
  }
  // The store in memory is not enough: the record must also be where a restarted daemon finds it,
  // or the file would look new again.
  EXPECT_EQ(syncedOnDisk("/docs/new.txt")->Hash, sha256Hex("hello"));
  EXPECT_EQ(engine_->status().status, StatusIdle);
}

TEST_F(LocalChangeTest, UnchangedContentDoesNothingButRecordTheObservation) {
  synced("/a.txt", "same");
  const size_t journaled = journalSize();
  log::Capture logs;
  change("/a.txt");
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(journalSize(), journaled);  // nothing written
  EXPECT_EQ(remoteFiles()["/a.txt"].Version, 1);
  ASSERT_TRUE(engine_->stateStore().GetLocalState("/a.txt"));
  // The status turns to syncing only once there is an action to carry out. Still offline, not
  // idle, it shows that the judgement ended before that point.
  EXPECT_EQ(engine_->status().status, StatusOffline);
}

TEST_F(LocalChangeTest, EditOfASyncedFileUploadsOnTheServersVersion) {
  synced("/a.txt", "v1");
  writeLocal("/a.txt", "v2");
  change("/a.txt");
  auto remote = remoteFiles()["/a.txt"];
  EXPECT_EQ(remote.Hash, sha256Hex("v2"));
  // The synced file started at version 1, so one upload on top of it gives 2, and the synced
  // record must follow.
  EXPECT_EQ(remote.Version, 2);
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Version, 2);
}

TEST_F(LocalChangeTest, EditAgainstANewerServerVersionKeepsBoth) {
  synced("/a.txt", "base");
  FileInfo theirs = putRemote("/a.txt", "theirs");
  // With no notification pending, the judgement takes the server's side from this state. Now base,
  // theirs and mine are three different hashes, which makes a conflict; with base still recorded
  // as remote, the same edit would look like a plain upload.
  engine_->stateStore().SetRemoteState("/a.txt", {.Hash = theirs.Hash, .Version = theirs.Version});
  writeLocal("/a.txt", "mine");
  log::Capture logs;
  change("/a.txt");
  EXPECT_TRUE(logs.contains("Conflict detected for /a.txt (local and remote both changed)"));
  // The local content keeps the name on both sides, and the server's goes into the conflict copy,
  // so neither edit is lost.
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("mine"));
  EXPECT_EQ(readLocal("/a.txt"), "mine");
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
}

TEST_F(LocalChangeTest, AConflictWhoseUploadFailsMakesOneCopyAndRetriesOnlyTheUpload) {
  synced("/a.txt", "base");
  FileInfo theirs = putRemote("/a.txt", "theirs");
  engine_->stateStore().SetRemoteState("/a.txt", {.Hash = theirs.Hash, .Version = theirs.Version});
  writeLocal("/a.txt", "mine");
  // The server refuses every way up for four tries (each tries a text
  // delta, then a whole upload).
  for (const char* route : {"/api/sync/upload", "/api/sync/delta"}) {
    server_->faults().failNext(route, 4, 500, "down");
  }
  log::Capture logs;
  change("/a.txt");
  // The copy is made before the upload is tried, so it exists although the upload has failed.
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
  // A daemon started now finds the server's version kept: it only uploads.
  EXPECT_EQ(syncedOnDisk("/a.txt")->Hash, theirs.Hash);
  // The first try fails inside change(); the waits of 1, 2 and 4 seconds bring three more. That
  // makes four failures, each with its own retry line, and uses up the injected faults.
  for (auto wait : {1s, 2s, 4s}) engine_->advance(wait);
  EXPECT_EQ(logs.count("Retry "), 4);
  EXPECT_TRUE(
      warnedBeside(logs, "Retry ", "sync of a path failed; trying again", "path", "/a.txt"));
  // Still one copy: with theirs recorded as synced, synced and remote are equal and only the local
  // file differs, so a later try is a plain upload with nothing to save aside.
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, theirs.Hash);
  // Logged once, on the fourth failure: the three quick tries are used up by then, and earlier
  // failures leave only their retry lines.
  EXPECT_EQ(logs.count("Conflict handling error for /a.txt: "), 1);

  engine_->advance(8s);  // the server takes it now
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(readLocal("/a.txt"), "mine");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("mine"));
  EXPECT_EQ(syncedOnDisk("/a.txt")->Hash, sha256Hex("mine"));
  EXPECT_EQ(logs.count("Conflict detected for /a.txt"), 1);
  EXPECT_EQ(logs.count("Conflict: /a.txt (remote version saved as "), 1);
  EXPECT_EQ(engine_->status().status, StatusIdle);
}

TEST_F(LocalChangeTest, NewFileWhereTheServerHasAnotherNeverSyncedKeepsBoth) {
  // Made here and on another side at the same time: no synced state, and the
  // server's file (already notified) differs.
  FileInfo theirs = putRemote("/a.txt", "theirs");
  engine_->stateStore().SetRemoteState("/a.txt", {.Hash = theirs.Hash, .Version = theirs.Version});
  writeLocal("/a.txt", "mine");
  change("/a.txt");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, sha256Hex("mine"));
  EXPECT_EQ(readLocal("/a.txt"), "mine");
  EXPECT_EQ(conflictCopies("a"), std::vector<std::string>{"theirs"});
}

TEST_F(LocalChangeTest, AnEditThroughOneHardLinkReachesTheServerUnderEveryName) {
  synced("/a.txt", "v1");
  std::filesystem::create_directories(localPath("/docs"));
  ASSERT_EQ(::link(localPath("/a.txt").c_str(), localPath("/docs/b.txt").c_str()), 0);
  change("/docs/b.txt");  // the new name
  ASSERT_EQ(remoteFiles()["/docs/b.txt"].Hash, sha256Hex("v1"));

  // Written in place through one name, reported for that one only.
  writeLocal("/a.txt", "v2, written through a");
  // Guards the setup: had the write replaced the file instead of changing it in place, the two
  // names would no longer share content and the rest would prove nothing.
  ASSERT_EQ(readLocal("/docs/b.txt"), "v2, written through a");
  // One event has to send both names up, or /docs/b.txt would stay at v1 on the server.
  change("/a.txt");
  const auto remote = remoteFiles();
  for (const std::string path : {"/a.txt", "/docs/b.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(remote.at(path).Hash, sha256Hex("v2, written through a"));
    EXPECT_EQ(syncedOnDisk(path)->Hash, sha256Hex("v2, written through a"));
  }
  EXPECT_EQ(engine_->status().status, StatusIdle);
  EXPECT_EQ(engine_->status().pending, 0u);
}

TEST_F(LocalChangeTest, SyncedFileReplacedByADirectoryOrAFileAboveIsDeleted) {
  synced("/thing", "a file");
  synced("/box/in.txt", "inside");
  std::filesystem::remove(localPath("/thing"));
  writeLocal("/thing/new.txt", "thing is a directory now");
  std::filesystem::remove_all(localPath("/box"));
  writeLocal("/box", "box is a file now");
  // Looking at /thing succeeds but finds a directory, which is no file: the local side is empty
  // while a synced state exists, and that plans a deletion on the server.
  change("/thing");
  change("/box/in.txt");  // ENOTDIR: /box is a file
  const auto remote = remoteFiles();
  EXPECT_FALSE(remote.contains("/thing"));
  EXPECT_FALSE(remote.contains("/box/in.txt"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/thing"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/box/in.txt"));
}

TEST_F(LocalChangeTest, EditToTheServersNewContentIsAnUploadNotAConflict) {
  synced("/a.txt", "base");
  FileInfo theirs = putRemote("/a.txt", "same edit");
  engine_->stateStore().SetRemoteState("/a.txt", {.Hash = theirs.Hash, .Version = theirs.Version});
  writeLocal("/a.txt", "same edit");
  log::Capture logs;
  change("/a.txt");
  EXPECT_FALSE(logs.contains("Conflict detected for /a.txt (local and remote both changed)"));
  // Local and remote both left base but hold the same hash, so there is nothing to keep apart and
  // the synced state moves to it.
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Hash, sha256Hex("same edit"));
}

TEST_F(LocalChangeTest, DeletionReachesTheServer) {
  synced("/docs/a.txt", "x");
  std::filesystem::remove(localPath("/docs/a.txt"));
  log::Capture logs;
  change("/docs/a.txt");
  // The plain lines of a local deletion (beside the folder resolver's), and
  // no other: the executor's "Deleted remote: %s" is the sync cycle's line.
  std::vector<std::string> lines;
  for (const log::Record& r : logs.records()) {
    if (r.level == log::Level::Info && r.attrs.empty() && !r.msg.starts_with("Created folder: "))
      lines.push_back(r.msg);
  }
  // The order is checked too: the first line comes while the path is judged, the second only after
  // the server has carried out the deletion.
  EXPECT_EQ(lines, (std::vector<std::string>{"Local delete detected: /docs/a.txt",
                                             "Remote deleted: /docs/a.txt"}));
  EXPECT_FALSE(remoteFiles().count("/docs/a.txt"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/docs/a.txt"));
  EXPECT_FALSE(engine_->stateStore().GetFileState("/docs/a.txt"));
  EXPECT_FALSE(syncedOnDisk("/docs/a.txt"));
}

TEST_F(LocalChangeTest, DeletionOfAFileEditedOnTheServerBringsItBack) {
  synced("/a.txt", "base");
  FileInfo theirs = putRemote("/a.txt", "edited elsewhere");
  engine_->stateStore().SetRemoteState("/a.txt", {.Hash = theirs.Hash, .Version = theirs.Version});
  std::filesystem::remove(localPath("/a.txt"));
  log::Capture logs;
  change("/a.txt");
  EXPECT_TRUE(logs.contains("Conflict: local deleted but remote edited /a.txt"));
  EXPECT_EQ(logs.count("conflict: "), 0);  // the sync cycle's WARN records
  // An edit wins over a deletion: the file is downloaded again and the server's version stays as
  // it was.
  EXPECT_EQ(readLocal("/a.txt"), "edited elsewhere");
  EXPECT_EQ(remoteFiles()["/a.txt"].Hash, theirs.Hash);
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt")->Hash, theirs.Hash);
}

TEST_F(LocalChangeTest, AFailingDeleteKeepsItsRecordAndIsTriedUntilItGoesThrough) {
  const NodeState node = synced("/a.txt", "x");
  std::filesystem::remove(localPath("/a.txt"));
  server_->faults().failNext("/api/sync/delete", 4, 500, "nope");
  log::Capture logs;
  change("/a.txt");
  for (auto wait : {1s, 2s, 4s}) engine_->advance(wait);
  EXPECT_EQ(logs.count("Retry "), 4);  // 1/3, 2/3, 3/3, then the long tail
  // The request's error as it is, without the sync cycle's "remote delete %s: ".
  EXPECT_TRUE(logs.contains("Remote delete failed for /a.txt: API error (500): nope"));
  EXPECT_EQ(logs.count("Remote delete failed for /a.txt: "), 1);
  // Forgetting the path would make the next cycle download the file back.
  EXPECT_EQ(engine_->stateStore().GetSyncedState("/a.txt"), node);
  // The missing file is recorded before the request is made. Local empty against synced still set
  // is what makes the next comparison plan the deletion again.
  EXPECT_FALSE(engine_->stateStore().GetLocalState("/a.txt"));
  // The fourth failure is past the three quick tries, so the user sees it, while the path stays
  // pending for its next try.
  EXPECT_EQ(engine_->status().status, StatusError);
  EXPECT_EQ(engine_->status().pending, 1u);

  engine_->advance(8s);  // the server takes it now
  EXPECT_FALSE(remoteFiles().contains("/a.txt"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/a.txt"));
  EXPECT_EQ(engine_->status().status, StatusIdle);
  EXPECT_EQ(engine_->status().pending, 0u);
}

TEST_F(LocalChangeTest, ThingsThatAreNotSyncedFilesHaveNoEffect) {
  synced("/dir/in.txt", "in");  // a directory of synced files, reported itself
  writeLocal("/x.tmp", "t");
  writeLocal("/.DS_Store", "d");
  log::Capture logs;
  change("/dir");
  change("/x.tmp");
  change("/.DS_Store");
  engine_->onLocalChange("/elsewhere/file.txt");
  // Checked before the next change, which does log a line. A standing directory has no file and no
  // synced state of its own, so nothing is planned for it.
  EXPECT_TRUE(logs.records().empty());
  change("/never-synced.txt");  // deleted before it was ever synced
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.contains("Local delete detected: /never-synced.txt"));
  EXPECT_EQ(remoteFiles().size(), 1u);
  EXPECT_EQ(engine_->status().status, StatusOffline);
}

// A link that is not synced, made here, is left alone as the scan leaves
// it: no server folder for a link to a directory, no deletion of the file
// synced under its name, and one warning per link however often it is
// reported.
TEST_F(LocalChangeTest, LinksThatAreNotSyncedAreLeftAloneWithOneWarningEach) {
  synced("/was-a-file", "synced before");
  writeLocal("/real/in.txt", "inside");
  std::filesystem::remove(localPath("/was-a-file"));
  std::filesystem::create_directory_symlink("real", localPath("/was-a-file"));
  std::filesystem::create_directory_symlink("real", localPath("/linkdir"));
  std::filesystem::create_symlink("nowhere", localPath("/dangling"));
  // Capturing from warnings up lets the total at the end prove that six reports gave three
  // warnings and no others.
  log::Capture logs(log::Level::Warn);
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"/was-a-file", "/linkdir", "/dangling"}) change(path);
  }
  const auto toDirectory = logs.find(kLinkToDirectory);
  ASSERT_EQ(toDirectory.size(), 2u);
  EXPECT_EQ(toDirectory[0].attr("path"), "/was-a-file");
  EXPECT_EQ(toDirectory[1].attr("path"), "/linkdir");
  const auto toNothing = logs.find(kLinkToNothing);
  ASSERT_EQ(toNothing.size(), 1u);
  EXPECT_EQ(toNothing[0].attr("path"), "/dangling");
  EXPECT_EQ(logs.records().size(), 3u);

  // Unlike a real directory in place of a synced file, a link there must not count as a deletion:
  // the server's file and its synced record both stay.
  EXPECT_TRUE(remoteFiles().contains("/was-a-file"));
  EXPECT_TRUE(engine_->stateStore().GetSyncedState("/was-a-file"));
  EXPECT_FALSE(engine_->knownDirs().contains("/linkdir"));
  const std::vector<Folder> folders = remote_->ListFolders("").value();
  for (const Folder& f : folders) EXPECT_NE(f.Name, "linkdir");
  EXPECT_EQ(engine_->status().pending, 0u);
}

TEST_F(LocalChangeTest, FailedUploadRecordsTheErrorAndNothingAsSynced) {
  writeLocal("/a.txt", "content");
  // Four faults cover the first try and the three quick ones, so no upload gets through before the
  // checks.
  server_->faults().failNext("/api/sync/upload/init", 4, 503, "busy");
  log::Capture logs;
  change("/a.txt");
  for (auto wait : {1s, 2s, 4s}) engine_->advance(wait);
  EXPECT_TRUE(logs.contains("Upload error for /a.txt: API error (503): busy"));
  EXPECT_EQ(engine_->status().status, StatusError);
  // Without a synced record the file still counts as new, so a later comparison plans its upload
  // again.
  EXPECT_FALSE(syncedOnDisk("/a.txt"));
  EXPECT_FALSE(engine_->stateStore().GetSyncedState("/a.txt"));
}

}  // namespace
}  // namespace quorvel
