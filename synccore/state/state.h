// The engine's persisted memory of the sync directory.
//
// StateStore keeps three views of every sync path (last observed on disk,
// last known on the server, last known to agree on both sides), the older
// per-path record `Files`, the server folder Merkle hash cache and a last
// event ID, all in one SyncState value, and persists it as one JSON file at
// <sync dir>/.quorvel/sync_state.json.
//
// Thread-safe: one reader/writer lock guards the whole state and is taken
// only inside the store's own operations; no operation calls another while
// holding it. Getters return copies (or newly built maps), never references
// into the store. Load and Save return errors; every other operation cannot
// fail. The store owns its state; one store per engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "synccore/state/transfer_journal.h"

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
// syntax error changes nothing. A value of the wrong type is reported as the
// first such error while every other value is still taken over.
Result<> decodeSyncStateInto(std::string_view text, SyncState& state);

class StateStore {
 public:
  // A store for the state file of syncDir, with empty Files and no trees.
  // Touches no file.
  explicit StateStore(const std::string& syncDir);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Full path of the state file.
  const std::string& path() const { return path_; }

  // Reads the state file into memory and fills absent trees from Files. A
  // missing file is not an error and changes nothing. The transfers
  // journaled since the file was written then count as synced, in order.
  Result<> Load();
  // Replaces the state file atomically (temporary file, fsync, rename,
  // directory flush), then empties the transfer journal. A failure leaves
  // the previous file and the journal as they were.
  Result<> Save() const;
  // Removes the temporary files that saves cut short by a crash left beside
  // the state file; returns how many. Call before any save can run.
  int RemoveLeftoverTempFiles() const;

  std::optional<FileState> GetFileState(const std::string& path) const;
  void SetFileState(const std::string& path, const FileState& state);
  // SetFileState for a transfer that has just finished: the file holds the
  // same content on both sides. Also journaled, so that a process killed
  // before the next save still knows it when the state is loaded again.
  void RecordTransfer(const std::string& path, const FileState& state);
  // An upload of content hash to path is about to be sent. Until its
  // transfer is recorded the server may hold it unbeknown to this side: the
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
  // hash, version and mtime in Files.
  void MarkSynced(const std::string& path, const NodeState& node);
  // Removes the path from the three trees and from Files.
  void DeleteFromAllTrees(const std::string& path);
  // A copy of the synced tree; empty when it is absent.
  NodeStateMap AllSyncedFiles() const;
  // Whether the synced tree holds a path below the directory dir.
  bool HasSyncedFilesBelow(const std::string& dir) const;

  std::string GetLastEventID() const;
  void SetLastEventID(const std::string& id);

  // A copy of the whole state, for diagnostics and tests.
  SyncState Snapshot() const;

 private:
  const std::string path_;
  const TransferJournal journal_;  // written under mu_

  // Guards state_ and unconfirmed_. Readers: Save and the getters;
  // writers: Load and the setters.
  mutable std::shared_mutex mu_;
  SyncState state_;
  std::map<std::string, std::string> unconfirmed_;  // path -> hash sent
};

// The store of syncDir's state file (see StateStore's constructor).
inline StateStore NewStateStore(const std::string& syncDir) {
  return StateStore(syncDir);
}

}  // namespace quorvel
