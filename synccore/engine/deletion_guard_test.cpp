// The guard against mass deletion: its rule, and a sync cycle that meets it
// against the reference server.
#include "synccore/engine/deletion_guard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"

namespace quorvel {
namespace {

// A mass deletion needs both more than 50 deletions and more than half of the synced files, and
// the rows sit on each side of those limits. 51 of 101 trips because twice 51 is 102, more than
// 101; 300 of 1000 passes the first limit but is only 30 percent.
TEST(DeletionGuardTest, Rule) {
  struct Case {
    size_t deletions, synced;
    bool mass;
  };
  const Case cases[] = {
      {0, 0, false},    {51, 100, true},    {51, 101, true},
      {51, 102, false},  // exactly half is not more than half
      {50, 60, false},   // not more than 50 files
      {50, 50, false},  {1000, 1000, true}, {300, 1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMassDeletion(c.deletions, c.synced), c.mass) << c.deletions << " of " << c.synced;
  }
}

// The two sides are counted apart against the same number of synced files. Of 100 files, 60
// deletions on the server side exceed both limits, while 3 local ones exceed neither.
TEST(DeletionGuardTest, CountsDeletionsOnlyAndSaysWhy) {
  std::vector<ThreeTreeDiffEntry> entries;
  for (int i = 0; i < 60; ++i) entries.push_back({.Action = TTDiffDeleteRemote});
  for (int i = 0; i < 3; ++i) entries.push_back({.Action = TTDiffDeleteLocal});
  // These five actions must leave both counts as they are, TTDiffBothDeleted included despite its
  // name.
  for (ThreeTreeDiffAction a :
       {TTDiffUpload, TTDiffDownload, TTDiffConflict, TTDiffBothDeleted, TTDiffSyncedOnly}) {
    entries.push_back({.Action = a});
  }
  const DeletionCheck check = checkDeletions(entries, 100);
  EXPECT_EQ(check.remoteDeletions, 60u);
  EXPECT_EQ(check.localDeletions, 3u);
  EXPECT_TRUE(check.remoteMass());
  EXPECT_FALSE(check.localMass());
  EXPECT_TRUE(check.holds());
  // With 120 synced files the same 60 deletions are exactly half, so the guard lets them go.
  EXPECT_FALSE(checkDeletions(entries, 120).holds());
}

// What the log and `status` tell of held deletions: which side lost how
// many, what carrying them out deletes where, and what to do either way,
// each in a short line.
TEST(DeletionGuardTest, SaysInShortLinesWhatWouldGoAndWhatToDo) {
  struct Case {
    DeletionCheck check;
    std::vector<std::string> lines;
  };
  const std::string confirm =
      "To carry it out: quorvel stop, then quorvel start --confirm-deletions";
  // One row for each way the guard can trip: files gone here, gone from the server, or both. The
  // first row's 3 local deletions are under the limits, so its text leaves them out.
  const Case cases[] = {
      {{.localDeletions = 3, .remoteDeletions = 100, .syncedFiles = 105},
       {"mass deletion held back: 100 of 105 synced files gone here; nothing deleted",
        "Carried out, it deletes them on the server and on your other devices.", confirm,
        "To get them back: the server still has them; put them back here as they were."}},
      {{.localDeletions = 55, .syncedFiles = 60},
       {"mass deletion held back: 55 of 60 synced files gone from the server; nothing deleted",
        "Carried out, it deletes them on this device too.", confirm,
        "To keep them: this device still has them; copy them out of the sync directory.",
        "Carried out, quorvel restore <path> brings back a file this device kept."}},
      {{.localDeletions = 80000, .remoteDeletions = 70000, .syncedFiles = 100000},
       {"mass deletion held back: 70000 of 100000 files gone here, 80000 from the server; nothing "
        "deleted",
        "Carried out, the files gone here go from the server and your other devices,",
        "and the files gone from the server go from this device.", confirm,
        "To get them back: the server still has them; put them back here as they were.",
        "To keep them: this device still has them; copy them out of the sync directory.",
        "Carried out, quorvel restore <path> brings back a file this device kept."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {c.check.reason()};
    for (const std::string& line : c.check.advice()) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 100u) << line;

    log::Capture logs;
    logHeldDeletions(c.check);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(records[i].msg, lines[i]);
      EXPECT_EQ(records[i].level, log::Level::Warn);
      EXPECT_EQ(records[i].attr("module"), "sync");
    }
    EXPECT_EQ(records[0].attr("remote_deletions"), std::to_string(c.check.remoteDeletions));
  }
}

// Syncs numbered files in one folder, /f, so that a test can then take some away on either side.
// Each file's content differs by its number, so no file can pass for a moved copy of another.
class GuardTest : public CycleFixture {
 protected:
  static std::string name(int i) { return fmt::format("/f/{:03}.txt", i); }
  static std::string content(int i) { return fmt::format("file {}", i); }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test would go on
  // with an incomplete start.
  void syncFiles(int n) {
    for (int i = 0; i < n; ++i) writeLocal(name(i), content(i));
    ASSERT_TRUE(syncOnce());
    ASSERT_EQ(remoteFiles().size(), static_cast<size_t>(n));
  }
  bool localExists(const std::string& path) const {
    return std::filesystem::exists(localPath(path));
  }
  std::unique_ptr<EngineRig> confirmedEngine() {
    EngineOptions options = engineOptions();
    options.confirmDeletions = true;
    return newEngine(std::move(options));
  }
};

TEST_F(GuardTest, SyncDirectoryThatLostMostFilesDeletesNothingUntilConfirmed) {
  syncFiles(100);
  for (int i = 0; i < 60; ++i) std::filesystem::remove(localPath(name(i)));
  // The rest of the cycle goes on: a new local file, an edit on the server,
  // and a server deletion, which is held back with the others.
  writeLocal("/new.txt", "new");
  putRemote(name(99), "edited on the server");
  ASSERT_TRUE(remote_->DeleteFile("/098.txt", folderID("/f")));
  // A second cycle must hold the same deletions again: nothing about the first one counts as
  // consent.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second time /new.txt is synced too.
    const DeletionCheck expected{
        .localDeletions = 1, .remoteDeletions = 60, .syncedFiles = round == 0 ? 100u : 101u};
    log::Capture logs;
    auto r = syncOnce();
    // The cycle returns the guard's reason as its error even though its other work was done and
    // logged as complete.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected.reason());
    const auto warned = logs.find(expected.reason());
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].attr("remote_deletions"), "60");
    EXPECT_EQ(warned[0].attr("local_deletions"), "1");
    EXPECT_EQ(warned[0].attr("synced_files"), std::to_string(expected.syncedFiles));
    EXPECT_TRUE(logs.contains("sync cycle complete"));

    const auto remote = remoteFiles();
    EXPECT_EQ(remote.size(), 100u);  // 99 kept + /new.txt
    EXPECT_TRUE(remote.contains(name(0)));
    EXPECT_TRUE(remote.contains("/new.txt"));
    EXPECT_EQ(readLocal(name(99)), "edited on the server");
    // A single deletion on the server is far below the limits, yet it waits too: once one side
    // trips, both sides' deletions are held.
    EXPECT_TRUE(localExists(name(98)));
    // Not brought back either: the held paths wait, recorded as synced.
    EXPECT_FALSE(localExists(name(0)));
    const SyncState s = savedState();
    // These records keep the deletions recognisable. Without them, /f/000.txt would look new on
    // the server and be downloaded, and /f/098.txt would look new here and be uploaded.
    EXPECT_TRUE(s.SyncedTree->contains(name(0)));
    EXPECT_TRUE(s.SyncedTree->contains(name(98)));
  }

  log::Capture logs;
  // The new engine finds the held deletions again from the saved state and the two sides, and
  // carries out both directions in one cycle.
  ASSERT_TRUE(confirmedEngine()->initialSync());
  EXPECT_EQ(logs.find("mass deletion confirmed").size(), 1u);
  const auto remote = remoteFiles();
  EXPECT_EQ(remote.size(), 40u);  // 60..97, 99 and /new.txt
  EXPECT_FALSE(remote.contains(name(0)));
  EXPECT_FALSE(localExists(name(98)));
  EXPECT_FALSE(savedState().SyncedTree->contains(name(0)));
  // The next start guards again, and has nothing to hold.
  EXPECT_TRUE(syncOnce());
}

TEST_F(GuardTest, ServerThatLostMostFilesSetsTheErrorStatusAtStart) {
  syncFiles(60);
  const std::string folder = folderID("/f");
  // The server call takes the path within the folder, so substr(2) turns /f/000.txt into /000.txt.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(remote_->DeleteFile(name(i).substr(2), folder));
  const DeletionCheck expected{.localDeletions = 55, .syncedFiles = 60};

  log::Capture logs;
  auto daemon_ = newDaemon();
  // Start succeeds although its first cycle ends in the guard's error, which shows in the status
  // and the log instead.
  ASSERT_TRUE(daemon_->Start());
  const EngineStatus status = daemon_->status();
  EXPECT_EQ(status.status, StatusError);
  EXPECT_EQ(status.lastError, expected.reason());
  EXPECT_EQ(logs.count("Initial sync error: " + expected.reason()), 1);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(localExists(name(i))) << i;
  // Nothing is uploaded again either.
  EXPECT_EQ(remoteFiles().size(), 5u);
  EXPECT_TRUE(daemon_->Stop());
}

// 50 of 60 is well over half but not more than 50, so the deletions reach the server and 10 files
// remain.
TEST_F(GuardTest, FewerDeletionsGoAhead) {
  syncFiles(60);
  for (int i = 0; i < 50; ++i) std::filesystem::remove(localPath(name(i)));
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(remoteFiles().size(), 10u);
}

}  // namespace
}  // namespace quorvel
