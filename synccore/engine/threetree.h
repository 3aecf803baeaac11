// The three-way comparison that turns the local, remote and last-synced
// views of the sync directory into planned actions, and the plan records.
//
// Pure functions of their arguments: thread-safe, nothing can fail, inputs
// are only read, and every returned record owns copies of what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "synccore/engine/sync_cycle_view.h"
#include "synccore/remote/api_types.h"
#include "synccore/state/state.h"

namespace quorvel {

// What one path needs. The values are fixed.
enum ThreeTreeDiffAction : int {
  TTDiffNone = 0,          // nothing to do; never in a diff
  TTDiffUpload = 1,        // local copy new or changed
  TTDiffDownload = 2,      // server copy new or changed
  TTDiffConflict = 3,      // both sides changed incompatibly
  TTDiffDeleteLocal = 4,   // deleted on the server, unchanged locally
  TTDiffDeleteRemote = 5,  // deleted locally, unchanged on the server
  TTDiffBothDeleted = 6,   // gone on both sides; only the synced record left
  TTDiffSyncedOnly = 7,    // same content on both sides; the record is missing or stale
  // The state was lost and the two sides differ: the server's version takes
  // the name and this one is kept beside it as a conflict copy.
  TTDiffKeepRemote = 8,
};

// What the synced view is worth. Lost: the state could not be read back,
// so that no absence is a deletion and neither side is known to be the
// newer one; every device holds what the server holds, so where the sides
// differ the server's version keeps the name.
enum class SyncedBase { Known, Lost };

// The action of a plan record. The values are fixed: dispatch depends on them.
enum DiffAction : int {
  DiffUpload = 0,
  DiffDownload = 1,
  DiffConflict = 2,
  DiffDeleteLocal = 3,
  DiffDeleteRemote = 4,
  // This device's version goes beside the file under a conflict name and
  // the server's takes its place (TTDiffKeepRemote).
  DiffKeepRemote = 5,
};

// The plan record for one path.
struct DiffEntry {
  DiffAction Action = DiffUpload;
  std::string Path;
  std::string LocalHash;   // empty when the planner has none
  std::string RemoteHash;  // empty when the planner has none
  // The server's record of the file, when the planner has it; shared, as
  // the listing it came from and every copy of this entry name one record.
  std::shared_ptr<const FileInfo> RemoteFile;
  int64_t Version = 0;  // server version planned against; 0 when unknown
  // For an upload, the local file's size when the plan was sorted, for
  // progress counts only; -1 before.
  int64_t LocalSize = -1;
  // The plan entry this record carries out, which its outcome names
  // (outcome.h); set by the plan's owner.
  uint32_t Entry = 0;
  // A local file with the content this entry moves (moves.h): for an
  // upload, the path it was moved from, deleted on the server once this one
  // is registered; for a download, a file placed here instead of fetched
  // (renamed when the plan deletes it here, copied otherwise). Empty when
  // none.
  std::string Source;
};

// One path of a diff with copies of the states it was decided on; a state
// is present exactly when the path was in that input.
struct ThreeTreeDiffEntry {
  ThreeTreeDiffAction Action = TTDiffNone;
  std::string Path;
  std::optional<NodeState> LocalState;
  std::optional<NodeState> RemoteState;
  std::optional<NodeState> SyncedState;

  // The plan record for a transfer or deletion. TTDiffNone, TTDiffBothDeleted
  // and TTDiffSyncedOnly need only state changes and give nullopt, so they
  // can never be carried out as a transfer by mistake.
  std::optional<DiffEntry> ToDiffEntry() const;
};

// A ThreeTreeDiffEntry with its states packed (packed_node.h): the form in
// which a cycle's plan keeps its paths while it is carried out, at about a
// third of the size.
struct PackedDiffEntry {
  ThreeTreeDiffAction Action = TTDiffNone;
  std::string Path;
  std::optional<PackedNode> LocalState;
  std::optional<PackedNode> RemoteState;
  // No synced state: once the action is decided nothing reads it, and a plan
  // holds an entry for every path that needs something.
  // The remote view's folder index for the path (CycleView::Entry::folder);
  // kNoFolder when the remote view has no entry.
  uint32_t RemoteFolder = CycleView::kNoFolder;

  // The entry with its states unpacked, exactly as they were given; its
  // SyncedState is always none.
  ThreeTreeDiffEntry entry() const;
};

// The decision for one path; only the Hash fields count, and a state whose
// flag is false is not looked at. With a lost base the synced state counts
// only where both sides agree with it: a file one side lacks comes from
// the other, and differing ones give TTDiffKeepRemote.
ThreeTreeDiffAction computePathAction(bool hasLocal, bool hasRemote, bool hasSynced,
                                      const NodeState& local, const NodeState& remote,
                                      const NodeState& synced, SyncedBase base = SyncedBase::Known);

// One entry for every path of the three inputs that needs something, in
// ascending path order (callers must not rely on any order).
std::vector<ThreeTreeDiffEntry> ComputeThreeTreeDiff(const CycleView& localFiles,
                                                     const CycleView& remoteFiles,
                                                     const CycleView& syncedFiles,
                                                     SyncedBase base = SyncedBase::Known);
// ComputeThreeTreeDiff with packed states, in a vector of exactly the size
// it needs.
std::vector<PackedDiffEntry> ComputePackedDiff(const CycleView& localFiles,
                                               const CycleView& remoteFiles,
                                               const CycleView& syncedFiles,
                                               SyncedBase base = SyncedBase::Known);

}  // namespace quorvel
