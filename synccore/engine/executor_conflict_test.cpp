// Conflicts and deletions against the reference server.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/syncpath.h"
#include "synccore/engine/conflict.h"
#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"
#include "synccore/testing/warned_beside.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the executor against a reference server and checks what is left on disk, on the server,
// in the recorded sync state and in the log. A test first puts both sides into a known
// disagreement, then passes a diff entry to the executor, either directly or inside a plan. Which
// branch runs depends on the entry and on the files present at the call, so the setup has to come
// first. Expected copy names are computed from the fixture's clock, the one the conflict names are
// made from, so they match only while it reads the same time.
class ConflictTest : public EngineFixture {
 protected:
  // A file edited on both sides since both agreed on "base\n".
  DiffEntry bothChanged(const std::string& path, const std::string& local,
                        const std::string& remote) {
    // Two puts, so that the server has moved past the version recorded as synced below; the entry
    // is built only after the second.
    putRemote(path, "base\n");
    putRemote(path, remote);
    writeLocal(path, local);
    engine_->stateStore().MarkSynced(path, NodeState{.Hash = sha256Hex("base\n"), .Version = 1});
    DiffEntry e = remoteEntry(DiffConflict, path);
    e.LocalHash = sha256Hex(local);
    return e;
  }
  // Number 1 stands for the plain, unnumbered name; saveServerCopy counts on from 2 when that one
  // is taken.
  std::string copyPath(const std::string& path, int n = 1) {
    return conflictPathAt(path, "remote", clock_.now(), n);
  }
};

TEST_F(ConflictTest, BothChangedKeepsBothVersions) {
  const DiffEntry e = bothChanged("/docs/report.txt", "local edit\n", "server edit\n");
  log::Capture logs;
  ASSERT_TRUE(engine_->executor().handleConflict(e));

  const std::string copy = GenerateConflictPath("/docs/report.txt", "remote", clock_);
  EXPECT_EQ(readLocal(copy), "server edit\n");
  // The copy must have the mode of an ordinary new file: with a umask of 022 that is 0644, with
  // 077 it is 0600.
  EXPECT_EQ(modeOf(localPath(copy)), 0644 & ~currentUmask());
  EXPECT_EQ(readLocal("/docs/report.txt"), "local edit\n");
  EXPECT_EQ(remoteFiles().at("/docs/report.txt").Hash, sha256Hex("local edit\n"));
  EXPECT_FALSE(remoteFiles().contains(copy));  // the copy is an ordinary file from now on
  EXPECT_TRUE(
      logs.contains("Conflict: /docs/report.txt (remote version saved as " + pathBase(copy) + ")"));
  EXPECT_TRUE(warnedBeside(logs, "Conflict: /docs/report.txt (remote version saved as ",
                           "conflict: both sides changed; the server's version is kept as a copy",
                           "path", "/docs/report.txt"));
  // The download is staged first and then placed under the copy's name, so no temporary may be
  // left behind.
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
}

TEST_F(ConflictTest, ALongNameGetsAShortenedCopyAndTheLocalEditGoesUp) {
  const std::string path = "/docs/" + std::string(230, 'n') + ".txt";  // 234 bytes
  const DiffEntry e = bothChanged(path, "local edit\n", "server edit\n");
  ASSERT_TRUE(engine_->executor().handleConflict(e));
  const std::string copy = copyPath(path);
  // The expected path comes from the same conflictPathAt that named the copy, so comparing paths
  // alone would not catch an overlong name. The limit is 255 bytes, and the original's 234 leave
  // just 21 for the conflict marking.
  EXPECT_LE(pathBase(copy).size(), 255u);
  EXPECT_EQ(readLocal(copy), "server edit\n");
  EXPECT_EQ(readLocal(path), "local edit\n");
  EXPECT_EQ(remoteFiles().at(path).Hash, sha256Hex("local edit\n"));
}

TEST_F(ConflictTest, ACopyNeverReplacesOtherContentUnderItsName) {
  const DiffEntry first = bothChanged("/n.txt", "mine 1\n", "theirs 1\n");
  ASSERT_TRUE(engine_->executor().handleConflict(first));
  // Same millisecond, other server content: a numbered name.
  const DiffEntry second = bothChanged("/n.txt", "mine 2\n", "theirs 2\n");
  log::Capture logs;
  // Both server versions are 9 bytes long, so size cannot tell the existing copy from the new
  // content and the hash has to. The plain name is then occupied, and the copy lands on number 2.
  ASSERT_TRUE(engine_->executor().handleConflict(second));
  EXPECT_EQ(readLocal(copyPath("/n.txt")), "theirs 1\n");
  EXPECT_EQ(readLocal(copyPath("/n.txt", 2)), "theirs 2\n");
  EXPECT_TRUE(logs.contains("Conflict: /n.txt (remote version saved as " +
                            pathBase(copyPath("/n.txt", 2)) + ")"));
  // The same content again: the copy that holds it serves.
  const DiffEntry third = bothChanged("/n.txt", "mine 3\n", "theirs 2\n");
  // Two copies now lie beside the file. findServerCopy returns the one whose hash equals the
  // server's, in whatever order the directory lists them.
  ASSERT_TRUE(engine_->executor().handleConflict(third));
  EXPECT_FALSE(fs::exists(localPath(copyPath("/n.txt", 3))));
}

TEST_F(ConflictTest, ACopyAnEarlierTryMadeServesOnlyWhileItHoldsTheServersVersion) {
  const DiffEntry e = bothChanged("/docs/r.txt", "mine\n", "theirs\n");
  // Left by a daemon stopped during the upload that followed the copy.
  const std::string earlier = conflictPathAt("/docs/r.txt", "remote", clock_.now() - 5s);
  // The name is five seconds older than the one saveServerCopy would pick now, so the copy can be
  // found only by the pattern of its name and its content.
  writeLocal(earlier, "theirs\n");
  log::Capture logs;
  ASSERT_TRUE(engine_->executor().handleConflict(e));
  EXPECT_EQ(conflictCopies("r", "docs"), std::vector<std::string>{"theirs\n"});
  EXPECT_EQ(remoteFiles().at("/docs/r.txt").Hash, sha256Hex("mine\n"));
  // This line is written only when a new copy is made; reusing one logs a different message.
  EXPECT_EQ(logs.count("Conflict: "), 0);

  // Edited since, it holds a version of its own: the server's gets a copy.
  writeLocal(earlier, "copy edited\n");
  const DiffEntry again = bothChanged("/docs/r.txt", "mine 2\n", "theirs\n");
  ASSERT_TRUE(engine_->executor().handleConflict(again));
  EXPECT_EQ(readLocal(earlier), "copy edited\n");
  EXPECT_EQ(readLocal(copyPath("/docs/r.txt")), "theirs\n");
  // The capture spans both calls and the first added nothing, so the single line belongs to the
  // second.
  EXPECT_EQ(logs.count("Conflict: /docs/r.txt (remote version saved as "), 1);
}

TEST_F(ConflictTest, OneSideDeleted) {
  // Deleted on the server: the local version goes back, no copy.
  writeLocal("/kept.txt", "still here\n");
  // The empty RemoteHash is what marks the server's side as deleted; handleConflict tests it
  // before it looks at the local file.
  DiffEntry remoteGone{
      .Action = DiffConflict, .Path = "/kept.txt", .LocalHash = sha256Hex("still here\n")};
  log::Capture logs;
  ASSERT_TRUE(engine_->executor().handleConflict(remoteGone));
  EXPECT_EQ(remoteFiles().at("/kept.txt").Hash, sha256Hex("still here\n"));
  auto warn = logs.find("conflict: remote deleted, uploading local");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(
      warn[0].body(),
      "level=WARN msg=\"conflict: remote deleted, uploading local\" module=sync path=/kept.txt");

  // Deleted locally: the server's version comes back, no copy.
  putRemote("/back.txt", "server\n");
  ASSERT_TRUE(engine_->executor().handleConflict(remoteEntry(DiffConflict, "/back.txt")));
  EXPECT_EQ(readLocal("/back.txt"), "server\n");
  EXPECT_EQ(logs.find("conflict: local deleted, downloading remote").size(), 1u);
  // Both warnings above begin with a lower-case "conflict: ", so this count covers only the line
  // that announces a saved copy.
  EXPECT_EQ(logs.count("Conflict: "), 0);
}

TEST_F(ConflictTest, ACorruptedCopyIsNotKeptAndNothingIsUploaded) {
  const DiffEntry e = bothChanged("/c.txt", "local\n", "remote\n");
  server_->faults().corruptDownload();
  auto r = engine_->executor().handleConflict(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::hash_mismatch));
  EXPECT_FALSE(fs::exists(localPath(copyPath("/c.txt"))));
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
  EXPECT_EQ(readLocal("/c.txt"), "local\n");
  // The copy is made before the upload, and a failed copy ends the handling. In the other order
  // the local edit would have replaced the server's version with no copy of it kept.
  EXPECT_EQ(remoteFiles().at("/c.txt").Hash, sha256Hex("remote\n"));
}

class DeletionTest : public EngineFixture {};

TEST_F(DeletionTest, LocalDeletions) {
  // Writes the file and records its hash as synced, which is what lets deleteLocalFile accept the
  // file as unchanged.
  auto synced = [&](const std::string& path, const std::string& content) {
    writeLocal(path, content);
    engine_->stateStore().MarkSynced(path, NodeState{.Hash = sha256Hex(content), .Version = 1});
  };
  struct Case {
    std::string path;
    std::function<void()> prepare;
    // Matched as a part of the message, since system errors come prefixed with the step and path
    // that failed.
    std::string wantError;  // empty: deleted
    bool stillThere;
  };
  const std::vector<Case> cases = {
      {"/synced.txt", [&] { synced("/synced.txt", "s"); }, "", false},
      {"/gone.txt",
       [&] {
         // State without a file: the missing name counts as already deleted, so the call succeeds.
         engine_->stateStore().SetFileState("/gone.txt", {"h", 1, ""});
       },
       "", false},
      {"/empty", [&] { fs::create_directory(localPath("/empty")); }, "", false},
      {"/full", [&] { writeLocal("/full/inside.txt", "x"); }, "Directory not empty", true},
      {"/edited.txt",
       [&] {
         synced("/edited.txt", "as synced");
         // Changes the content but not the recorded hash, so the check before the unlink finds a
         // mismatch.
         writeLocal("/edited.txt", "edited after planning");
       },
       "/edited.txt changed locally since it was last synced; left in place", true},
      {"/unknown.txt", [&] { writeLocal("/unknown.txt", "never synced"); },
       "/unknown.txt changed locally since it was last synced; left in place", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    c.prepare();
    // Read after prepare, which may itself write the state.
    const auto before = engine_->stateStore().GetFileState(c.path);
    log::Capture logs;
    auto r =
        engine_->executor().deleteLocalFile(DiffEntry{.Action = DiffDeleteLocal, .Path = c.path});
    // symlink_status does not follow links, so even a dangling link would count as still there.
    EXPECT_EQ(fs::exists(fs::symlink_status(localPath(c.path))), c.stillThere);
    // The owner records the deletion; the executor leaves the state alone.
    EXPECT_EQ(engine_->stateStore().GetFileState(c.path), before);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      auto rec = logs.find("file deleted locally");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0].attr("path"), c.path);
      EXPECT_EQ(rec[0].attr("module"), "sync");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
      EXPECT_FALSE(logs.contains("file deleted locally"));
    }
  }
}

TEST_F(DeletionTest, RemoteDeletions) {
  putRemote("/docs/a.txt", "a");
  putRemote("/b.txt", "b");
  engine_->stateStore().MarkSynced("/docs/a.txt", NodeState{.Hash = sha256Hex("a")});
  engine_->stateStore().MarkSynced("/b.txt", NodeState{.Hash = sha256Hex("b")});
  log::Capture logs;

  ASSERT_TRUE(engine_->executor().deleteRemoteFile(remoteEntry(DiffDeleteRemote, "/docs/a.txt")));
  EXPECT_FALSE(remoteFiles().contains("/docs/a.txt"));
  EXPECT_TRUE(engine_->stateStore().GetSyncedState("/docs/a.txt"));  // the owner records it
  EXPECT_TRUE(logs.contains("Deleted remote: /docs/a.txt"));

  server_->faults().failNext("/api/sync/delete", 1, 500, R"({"error":"down"})");
  // With no remote hash in the entry, deleteRemoteFile takes the version it may delete from the
  // synced state recorded above.
  DiffEntry b{.Action = DiffDeleteRemote, .Path = "/b.txt"};  // folder resolved from the path
  auto r = engine_->executor().deleteRemoteFile(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(remote delete /b.txt: API error (500): {"error":"down"})");
  EXPECT_TRUE(engine_->stateStore().GetSyncedState("/b.txt"));
  // The fault was set for one request, so the same entry now goes through; the state kept after
  // the failure still supplies the hash.
  ASSERT_TRUE(engine_->executor().deleteRemoteFile(b));
  EXPECT_FALSE(remoteFiles().contains("/b.txt"));
}

// A plan's deletion and its conflict over a file deleted on the server log
// by who runs the plan: the live handling logs its own lines instead.
TEST_F(DeletionTest, APlansLinesDependOnWhoRunsIt) {
  struct Case {
    Caller caller;
    bool deletedLine;
    int warnings;
    std::string failure;
  };
  const Case cases[] = {
      {Caller::Cycle, true, 1, "remote delete /b.txt: API error (500): down"},
      {Caller::Live, false, 0, "API error (500): down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.caller));
    // Put back on each pass, as the pass before deleted it from the server.
    putRemote("/a.txt", "a");
    engine_->stateStore().MarkSynced("/a.txt", NodeState{.Hash = sha256Hex("a")});
    writeLocal("/kept.txt", "kept\n");
    log::Capture logs;
    PlanOutcome done = engine_->executor().runPlan(
        {remoteEntry(DiffDeleteRemote, "/a.txt"),
         DiffEntry{.Action = DiffConflict, .Path = "/kept.txt", .LocalHash = sha256Hex("kept\n")}},
        {.caller = c.caller});
    ASSERT_EQ(done.entries.size(), 2u);
    for (const EntryOutcome& o : done.entries) EXPECT_EQ(o.status, EntryOutcome::Status::Done);
    EXPECT_EQ(logs.contains("Deleted remote: /a.txt"), c.deletedLine);
    EXPECT_EQ(logs.count("conflict: remote deleted, uploading local"), c.warnings);

    putRemote("/b.txt", "b");
    server_->faults().failNext("/api/sync/delete", 1, 500, "down");
    PlanOutcome failed = engine_->executor().runPlan({remoteEntry(DiffDeleteRemote, "/b.txt")},
                                                     {.caller = c.caller});
    ASSERT_EQ(failed.entries.size(), 1u);
    ASSERT_TRUE(failed.entries[0].error);
    // The cycle's error names the operation and path, while the live caller gets the API error
    // unwrapped.
    EXPECT_EQ(failed.entries[0].error->message(), c.failure);
  }
}

}  // namespace
}  // namespace quorvel
