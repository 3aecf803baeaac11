#include "synccore/engine/planner.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::optional<NodeState> node(const char* hash, int64_t version = 1) {
  if (*hash == '\0') return std::nullopt;
  return NodeState{.Hash = hash, .Size = 10, .Version = version};
}

// What a live change comes to: the disk now, what the server holds (as
// notified, or last known), and the last synced state.
TEST(PlannerTest, LiveChangesDecideByTheOneRule) {
  struct Row {
    const char* what;
    const char* local;
    const char* remote;
    const char* synced;
    ThreeTreeDiffAction want;
  };
  const Row rows[] = {
      {"own upload notified back", "v1", "v1", "v1", TTDiffNone},
      {"grew again while its upload was notified", "v2", "v1", "v1", TTDiffUpload},
      {"own upload notified after the user removed the file", "", "v1", "v1", TTDiffDeleteRemote},
      {"removed here, edited elsewhere", "", "v2", "v1", TTDiffConflict},
      {"deleted elsewhere, edited here", "v2", "", "v1", TTDiffConflict},
      {"deleted elsewhere, unchanged here", "v1", "", "v1", TTDiffDeleteLocal},
      {"deleted on both sides", "", "", "v1", TTDiffBothDeleted},
      {"the same edit on both sides", "v2", "v2", "v1", TTDiffSyncedOnly},
      {"made here and elsewhere alike", "n", "n", "", TTDiffSyncedOnly},
      {"made here and elsewhere apart", "mine", "theirs", "", TTDiffConflict},
      {"new here", "n", "", "", TTDiffUpload},
      {"new elsewhere", "", "n", "", TTDiffDownload},
      {"never here, gone elsewhere", "", "", "", TTDiffNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto entry = planPath("/p", {node(row.local), node(row.remote), node(row.synced)});
    EXPECT_EQ(entry ? entry->Action : TTDiffNone, row.want);
    if (!entry) continue;
    EXPECT_EQ(entry->Path, "/p");
    EXPECT_EQ(entry->LocalState, node(row.local));
    EXPECT_EQ(entry->RemoteState, node(row.remote));
  }
}

TEST(PlannerTest, ActionsNameTheVersionTheyReplace) {
  const ThreeTreeDiffEntry upload{.Action = TTDiffUpload,
                                  .Path = "/d/a.txt",
                                  .LocalState = node("new"),
                                  .RemoteState = node("old", 7),
                                  .SyncedState = node("old", 7)};
  // The record of the remote state, in the folder the listing named.
  std::optional<DiffEntry> diff = actionFor(upload, "docs");
  ASSERT_TRUE(diff && diff->RemoteFile);
  EXPECT_EQ(diff->Action, DiffUpload);
  EXPECT_EQ(diff->LocalHash, "new");
  EXPECT_EQ(diff->RemoteHash, "old");
  EXPECT_EQ(diff->Version, 7);
  EXPECT_EQ(diff->RemoteFile->Path, "/d/a.txt");
  EXPECT_EQ(diff->RemoteFile->Hash, "old");
  EXPECT_EQ(diff->RemoteFile->Version, 7);
  EXPECT_EQ(diff->RemoteFile->FolderID, "docs");
  EXPECT_EQ(actionFor(upload)->RemoteFile->FolderID, "");  // resolved when carried out
  // A new file replaces nothing.
  diff = actionFor({.Action = TTDiffUpload, .Path = "/n", .LocalState = node("n")});
  EXPECT_FALSE(diff->RemoteFile);
  EXPECT_EQ(diff->Version, 0);
  // State-only decisions are never carried out as transfers.
  EXPECT_FALSE(actionFor({.Action = TTDiffSyncedOnly, .Path = "/s"}));
}

TEST(PlannerTest, AMassDeletionIsHeldUnlessConfirmed) {
  CycleInput in;
  for (int i = 0; i < 60; ++i) {
    const std::string path = "/f" + std::to_string(i);
    in.synced.set(path, *node("s"));
    in.remote.set(path, *node("s"));  // gone locally: 60 deletions on the server
  }
  in.local.set("/new", *node("n"));
  in.synced.set("/gone", *node("g"));  // gone on both sides

  const CyclePlan held = planCycle(in);
  EXPECT_TRUE(held.deletionsHeld);
  EXPECT_EQ(held.deletions.remoteDeletions, 60u);
  ASSERT_EQ(held.actions.size(), 1u);
  EXPECT_EQ(held.actions[0].Path, "/new");
  ASSERT_EQ(held.entries.size(), 2u);  // the upload, and the forgotten path
  EXPECT_EQ(held.entries[0].Action, TTDiffBothDeleted);

  in.deletionsConfirmed = true;
  const CyclePlan confirmed = planCycle(in);
  EXPECT_FALSE(confirmed.deletionsHeld);
  EXPECT_EQ(confirmed.actions.size(), 61u);
  EXPECT_EQ(confirmed.entries.size(), 62u);
}

// A file and a directory of files at one path, neither synced so before, is
// a clash; a file or directory that the comparison deletes gives way.
TEST(PlannerTest, FileAndFolderClashesButNotReplacements) {
  struct Row {
    const char* what;
    std::vector<const char*> local, remote, synced;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"made apart: a file here, a directory there", {"/p"}, {"/p/x"}, {}, {"/p"}},
      {"made apart: a directory here, a file there", {"/p/x"}, {"/p"}, {}, {"/p"}},
      {"the server holds both", {"/p"}, {"/p", "/p/x"}, {"/p"}, {"/p"}},
      {"replaced here: directory by file", {"/p"}, {"/p/x"}, {"/p/x"}, {}},
      {"replaced there: directory by file", {"/p/x"}, {"/p"}, {"/p/x"}, {}},
      {"replaced there: file by directory", {"/p"}, {"/p/x"}, {"/p"}, {}},
      {"replaced here: file by directory", {"/p/x"}, {"/p"}, {"/p"}, {}},
      {"neighbours, no clash", {"/p", "/p2/x"}, {"/p", "/p2/x"}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CycleInput in;
    for (const char* p : row.local) in.local.set(p, *node("h"));
    for (const char* p : row.remote) in.remote.set(p, *node("h"));
    for (const char* p : row.synced) in.synced.set(p, *node("h"));
    EXPECT_EQ(findFileFolderClashes(in), row.want);
  }
}

}  // namespace
}  // namespace quorvel
