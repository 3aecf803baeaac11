// The planner: what to do about the sync directory, decided from the local,
// remote and last-synced views and nothing else.
//
// The decision for one path is computePathAction (threetree.h), the one rule
// of the program. A sync cycle asks it for every path of its three views
// (planCycle); the engine loop asks it for the one path a change touched
// (planPath), so a live change and a cycle decide alike.
//
// Pure functions of their arguments: thread-safe, nothing fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "synccore/engine/deletion_guard.h"
#include "synccore/engine/moves.h"
#include "synccore/engine/threetree.h"
#include "synccore/remote/api_types.h"
#include "synccore/state/state.h"

namespace quorvel {

// The views a sync cycle compares, by sync path.
struct CycleInput {
  CycleView local;
  // Its entries carry the server folder of each listed path, which its
  // transfers name (an index into remoteFolderIDs); the last record wins
  // where two share a path.
  CycleView remote;
  CycleView synced;
  std::vector<std::string> remoteFolderIDs;
  // The user confirmed a mass deletion for this cycle.
  bool deletionsConfirmed = false;
  // The synced view could not be read back whole (the state was lost): no
  // absence may be taken for a deletion, whatever the count, and where the
  // sides differ the server's version keeps the name (SyncedBase::Lost).
  bool stateLost = false;
  // How many files the state holds as synced, when the synced view holds
  // only some of them (a set of live changes): the guard measures against
  // it. 0: the synced view is all of them.
  size_t syncedTotal = 0;

  // The server folder of a listed path; empty when not listed.
  std::string_view folderOf(std::string_view path) const;
};

struct CyclePlan {
  // Every path that needs something, in path order: transfers and
  // deletions, and paths whose state alone needs recording
  // (TTDiffSyncedOnly, TTDiffBothDeleted), their states packed.
  std::vector<PackedDiffEntry> entries;
  // The transfers, conflicts and deletions to carry out, in path order. A
  // held deletion is in neither list's actions: its synced record stays,
  // so the next cycle finds it again.
  std::vector<DiffEntry> actions;
  // The moves among entries (moves.h), by entry index; their deletions are
  // no deletions to the guard.
  PlanMoves moves;
  DeletionCheck deletions;
  // The mass-deletion guard tripped and was not confirmed, or the state was
  // lost: no deletion of either side is in actions, and entries leaves them
  // out too. heldReason says why, for the log and the status.
  bool deletionsHeld = false;
  std::string heldReason;
};

CyclePlan planCycle(const CycleInput& in);
// planCycle without its actions, for a caller that makes them with
// planActions once the views are gone (they need only the folder IDs).
CyclePlan planCycleEntries(const CycleInput& in);
// The actions of a plan's entries, in their order, each naming its server
// folder out of folderIDs (CycleInput::remoteFolderIDs) by the entry's
// RemoteFolder, its entry's index (DiffEntry::Entry) and the source of a
// move (DiffEntry::Source, out of moves).
std::vector<DiffEntry> planActions(const std::vector<PackedDiffEntry>& entries,
                                   const std::vector<std::string>& folderIDs,
                                   const PlanMoves& moves = {});

// The paths where a file and a directory of files stand at once and
// neither was synced that way before: the server holds both, or one side
// made a file where the other side made a directory. (A directory that was
// synced and is now a file, or the reverse, is a replacement, which the
// plan carries out.) In path order.
std::vector<std::string> findFileFolderClashes(const CycleInput& in);

// The views of one path; nullopt where a side has no file.
struct PathInput {
  std::optional<NodeState> local;
  std::optional<NodeState> remote;
  std::optional<NodeState> synced;
  // Lost: the state could not be read back, synced tells nothing.
  SyncedBase base = SyncedBase::Known;
};

// The decision for one path, with the states it was made on; nullopt when
// nothing needs doing.
std::optional<ThreeTreeDiffEntry> planPath(const std::string& path, const PathInput& in);

// Why the planner decides `action` for a path with these views, in words
// for the user ("changed here since the last sync; it goes to the server").
std::string explainDecision(ThreeTreeDiffAction action, const PathInput& in);

// The server's record of a file as a plan knows it: its path, hash, size,
// version and time, in the folder folderID (empty when not known: the
// transfer resolves it from the path).
std::shared_ptr<const FileInfo> remoteRecord(const std::string& path, const NodeState& remote,
                                             std::string_view folderID);

// The plan record that carries out entry, for an entry that needs one
// (ToDiffEntry). Its RemoteFile is the record of the entry's remote state
// in folderID (see remoteRecord), so that a write names the version it
// replaces; none when the entry has no remote state.
std::optional<DiffEntry> actionFor(const ThreeTreeDiffEntry& entry, std::string_view folderID = {});

}  // namespace quorvel
