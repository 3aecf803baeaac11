// The engine's persisted memory of the sync directory.
//
// StateStore keeps three views of every sync path (last observed on disk,
// last known on the server, last known to agree on both sides), the older
// per-path record `Files`, the server folder Merkle hash cache and a last
// event ID, and persists them as one JSON file at
// <sync dir>/.quorvel/sync_state.json (the snapshot) plus a journal of the
// changes since (state_journal.h): a change costs one appended line, and
// the snapshot is rewritten only when the journal has grown long, when the
// owner is idle, and at stop. The snapshot before the current one is kept
// as sync_state.prev.json (before the second save, the empty state stands
// for it), the journal keeps the lines since it, and the checksum of each
// snapshot is kept in the journal and in sync_state.sha256
// (snapshot_sums.h): whichever one of these files is damaged, the state is
// rebuilt from the others. Observations of the local disk (the local tree)
// are not journaled: the next scan makes them anew.
//
// In memory the four records of a path share one entry of a path table,
// the equal ones stored once and hashes and times packed (path_table.h):
// after a sync a path costs about 200 bytes instead of over a kilobyte.
// The snapshot is written and read in pieces of 256 KiB (state_file.h),
// never whole in memory.
//
// Thread-safe: one reader/writer lock guards the whole state and is taken
// only inside the store's own operations; no operation calls another while
// holding it. Getters return copies (or newly built maps), never references
// into the store. Load and Save return errors; every other operation cannot
// fail. The store owns its state; one store per engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "synccore/state/packed_node.h"
#include "synccore/state/snapshot_sums.h"
#include "synccore/state/state_file.h"
#include "synccore/state/state_journal.h"

namespace quorvel {

// The older per-path record, still kept for transfers and the local change
// handler.
struct FileState {
  std::string Hash;
  int64_t Version = 0;
  std::string Mtime;

  bool operator==(const FileState&) const = default;
};

// One entry of a tree: the unit of the three-way comparison.
struct NodeState {
  std::string Hash;
  int64_t Size = 0;
  int64_t Version = 0;
  std::string Mtime;
  bool IsDir = false;

  bool operator==(const NodeState&) const = default;
};

// A tree: sync path -> state, sorted by path in byte order.
using NodeStateMap = std::map<std::string, NodeState>;

// Everything the state file holds. An absent tree (nullopt) differs from an
// empty one: loading fills only absent trees from Files.
struct SyncState {
  std::string LastEventID;
  std::map<std::string, FileState> Files;
  std::optional<std::map<std::string, std::string>> FolderMerkleHashes;
  std::optional<NodeStateMap> RemoteTree;
  std::optional<NodeStateMap> LocalTree;
  std::optional<NodeStateMap> SyncedTree;

  bool operator==(const SyncState&) const = default;
};

// The state file text: two-space indentation, keys in field order, map keys
// sorted, empty trees and empty optional fields left out, no final newline.
std::string encodeSyncState(const SyncState& state);

// Decodes a state file into `state`, extending what is already there. A
// syntax error (or text that is no object) changes nothing and carries
// Errc::damaged. A value of the wrong type is reported as the first such
// error while every other value is still taken over.
Result<> decodeSyncStateInto(std::string_view text, SyncState& state);

// Fills each absent tree from Files. Trees present, even empty ones, are
// kept as they are.
void migrateToThreeTrees(SyncState& s);

class StateStore {
 public:
  // A store for the state file of syncDir, with empty Files and no trees.
  // Touches no file.
  explicit StateStore(const std::string& syncDir);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Full path of the state file.
  const std::string& path() const { return path_; }

  // Reads the snapshot into memory, fills absent trees from Files and
  // replays the journal since the snapshot. A missing file is not an error.
  // A snapshot that does not read whole or does not match its checksum is
  // damaged: it is rebuilt from the previous one (or the empty state) and
  // the journal (RebuiltFrom; the caller logs "state file damaged; rebuilt
  // from the previous one" at WARN), unless the journal stops short of the
  // damaged snapshot. When that cannot be done the error is returned and
  // stateLost() holds; the journal is marked where the state begins anew.
  Result<> Load();
  // Writes the snapshot atomically (temporary file, fsync, rename,
  // directory flush), keeping the one it replaces as the previous one,
  // writes both checksums, and cuts the journal to the lines since the
  // previous snapshot and a mark. A failure leaves the snapshot files as
  // they were. While stateLost() holds it only flushes the journal.
  Result<> Save();
  // Flushes the journal's appended lines to the disk.
  Result<> Commit();
  // Whether the journal has grown long enough that a snapshot is cheaper
  // than replaying it (more lines than a quarter of the paths, at least
  // kMinJournalLinesForSnapshot), or the snapshot on disk is damaged.
  bool SnapshotDue() const;
  // Whether changes were journaled since the last snapshot.
  bool JournalPending() const;
  // The last load found the state damaged beyond repair: what was synced
  // before is unknown, so nothing may be taken for deleted until a cycle
  // has completed from a state read whole. ClearStateLost says one has.
  bool stateLost() const;
  void ClearStateLost();
  // Why the last load rebuilt the state from the previous snapshot (the
  // damage found), if it did.
  std::optional<std::string> RebuiltFrom() const;
  // Removes the temporary files that saves cut short by a crash left beside
  // the state file; returns how many. Call before any save can run.
  int RemoveLeftoverTempFiles() const;

  std::optional<FileState> GetFileState(const std::string& path) const;
  void SetFileState(const std::string& path, const FileState& state);
  // An upload of content hash to path is about to be sent. Until its path
  // is recorded as synced the server may hold it unbeknown to this side: the
  // answer lost on the way back, or the process killed before it came. Kept
  // in memory and in the journal, also across saves.
  void NoteUploadSent(const std::string& path, const std::string& hash);
  // The uploads noted and not recorded since (path -> hash), which this
  // store then forgets.
  std::map<std::string, std::string> TakeUnconfirmedUploads();
  // The hash of the upload of path noted and not recorded since, if any.
  std::optional<std::string> UnconfirmedUpload(const std::string& path) const;
  void DeleteFileState(const std::string& path);

  std::map<std::string, std::string> GetFolderMerkleHashes() const;
  void SetFolderMerkleHash(const std::string& folderID, const std::string& hash);

  // Creates whichever of the three trees is absent, empty.
  void EnsureThreeTrees();
  std::optional<NodeState> GetRemoteState(const std::string& path) const;
  void SetRemoteState(const std::string& path, const NodeState& node);
  // Forgets what the server held at path (it deleted the file); the other
  // trees stay.
  void DeleteRemoteState(const std::string& path);
  std::optional<NodeState> GetLocalState(const std::string& path) const;
  void SetLocalState(const std::string& path, const NodeState& node);
  // Forgets the local observation of path only; its synced record stays.
  void DeleteLocalState(const std::string& path);
  std::optional<NodeState> GetSyncedState(const std::string& path) const;

  // Records the path as in sync: the same node in all three trees and its
  // hash, version and mtime in Files; an upload of the path noted as sent
  // counts as answered. Journaled, like DeleteFromAllTrees, SetRemoteState
  // and DeleteRemoteState.
  void MarkSynced(const std::string& path, const NodeState& node);
  // Removes the path from the three trees and from Files.
  void DeleteFromAllTrees(const std::string& path);
  // A copy of the synced tree; empty when it is absent.
  NodeStateMap AllSyncedFiles() const;
  // Calls fn(path, node) for every entry of the synced tree in path order,
  // under the read lock: a walk without the copy AllSyncedFiles makes. The
  // references are valid during the call only; fn must not call the store
  // (its lock is held, writers wait until the walk ends).
  void ForEachSynced(
      const std::function<void(const std::string& path, const NodeState& node)>& fn) const;
  // How many paths the synced tree holds; 0 when it is absent.
  size_t SyncedCount() const;
  // Whether the synced tree holds a path below the directory dir.
  bool HasSyncedFilesBelow(const std::string& dir) const;
  // The paths the synced tree holds below the directory dir, in path order.
  std::vector<std::string> SyncedPathsBelow(const std::string& dir) const;

  std::string GetLastEventID() const;
  void SetLastEventID(const std::string& id);

  // A copy of the whole state, for diagnostics and tests.
  SyncState Snapshot() const;

 private:
  // path -> hash sent, in its 32 bytes: a first sync notes every file.
  using Unconfirmed = std::map<std::string, HashText, std::less<>>;

  void journalLocked(const JournalEntry& entry);
  // One journaled change, applied to a state and the unconfirmed uploads.
  static void apply(StoredState& state, Unconfirmed& unconfirmed, const JournalEntry& e);
  // Replays the entries after the last mark of base (a snapshot's hash, or
  // a mark of the empty state); returns how many were applied as changes
  // since it.
  static size_t replayAfter(const std::vector<JournalEntry>& entries, const std::string& base,
                            StoredState& state, Unconfirmed& unconfirmed);

  const std::string path_;
  const std::string prevPath_;  // the snapshot before the current one
  const StateJournal journal_;  // written under mu_
  const SnapshotSums sums_;     // written under mu_

  // Guards everything below. Readers: the getters; writers: Load, Save,
  // Commit and the setters.
  mutable std::shared_mutex mu_;
  StoredState state_;
  Unconfirmed unconfirmed_;
  std::string currentHash_;  // SHA-256 of the snapshot on disk; empty if none or damaged
  // What the journal's kept lines follow: the SHA-256 of the previous
  // snapshot on disk, a mark of the empty state before the first, or of a
  // lost state begun anew; empty when nothing is known.
  std::string prevHash_;
  // Whether prevHash_ is known: a load that reads the current snapshot
  // whole leaves the previous one unread until a save needs its hash.
  bool prevHashKnown_ = true;
  size_t journalLines_ = 0;  // changes journaled since the current snapshot
  bool stateLost_ = false;
  bool snapshotStale_ = false;  // the snapshot on disk is damaged or missing
  std::optional<std::string> rebuiltFrom_;
};

inline constexpr size_t kMinJournalLinesForSnapshot = 4096;

// The store of syncDir's state file (see StateStore's constructor).
inline StateStore NewStateStore(const std::string& syncDir) {
  return StateStore(syncDir);
}

}  // namespace quorvel
