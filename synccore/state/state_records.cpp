// The state store's operations on the records in memory.
#include <mutex>
#include <utility>

#include "synccore/state/state.h"

namespace quorvel {

namespace {

// The pointer from find leads into the table and is good only under the caller's lock. Copying it
// out here lets a getter's result outlive that lock; null, meaning no record, becomes nullopt.
std::optional<NodeState> nodeOf(const PackedNode* v) {
  if (v == nullptr) return std::nullopt;
  return v->node();
}

// The false is IsDir: a journal entry has no such field, so a replayed record is never marked as a
// directory.
PackedNode nodeOf(const JournalEntry& e) {
  return PackedNode(e.Hash, e.Size, e.Version, e.Mtime, false);
}

// Drops IsDir. Designated initializers must follow the order of declaration, and JournalEntry has
// Version before Size, the other way round from NodeState.
JournalEntry entryOf(JournalEntry::Kind kind, const std::string& path, const NodeState& node) {
  return {.kind = kind,
          .Path = path,
          .Hash = node.Hash,
          .Version = node.Version,
          .Size = node.Size,
          .Mtime = node.Mtime};
}

}  // namespace

// Replays one entry; the order of entries decides the result. Unconfirmed and then Synced for "/b"
// leaves no note, while the reverse order leaves the note standing. Forget and the two remote
// kinds do not touch the notes.
void StateStore::apply(StoredState& state, Unconfirmed& unconfirmed, const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::Synced:
      unconfirmed.erase(e.Path);
      state.Paths.setAll(e.Path, nodeOf(e));
      break;
    case JournalEntry::Kind::Unconfirmed:
      unconfirmed.insert_or_assign(e.Path, HashText(e.Hash));
      break;
    case JournalEntry::Kind::Forget:
      state.Paths.eraseAll(e.Path);
      break;
    case JournalEntry::Kind::Remote:
      state.Paths.set(Record::Remote, e.Path, nodeOf(e));
      break;
    case JournalEntry::Kind::RemoteGone:
      state.Paths.erase(Record::Remote, e.Path);
      break;
    // A mark names a snapshot, not a path, so it changes no record.
    case JournalEntry::Kind::Mark:
      break;
  }
}

std::optional<FileState> StateStore::GetFileState(const std::string& path) const {
  std::shared_lock lock(mu_);
  const PackedNode* v = state_.Paths.find(Record::Files, path);
  if (v == nullptr) return std::nullopt;
  return v->file();
}

// Writes no journal line: the record reaches the disk with the next snapshot.
void StateStore::SetFileState(const std::string& path, const FileState& state) {
  std::unique_lock lock(mu_);
  state_.Paths.set(Record::Files, path, PackedNode(state));
}

// Memory and journal change under one lock, so the lines stand in the order of the changes. A
// second note for a path replaces the first.
void StateStore::NoteUploadSent(const std::string& path, const std::string& hash) {
  std::unique_lock lock(mu_);
  unconfirmed_.insert_or_assign(path, HashText(hash));
  journalLocked({.kind = JournalEntry::Kind::Unconfirmed, .Path = path, .Hash = hash});
}

// Empties the notes in memory but journals nothing, so until a Save has rewritten the journal a
// restart brings them back.
std::map<std::string, std::string> StateStore::TakeUnconfirmedUploads() {
  std::unique_lock lock(mu_);
  std::map<std::string, std::string> out;
  // The map returned by exchange lives until the loop ends, while unconfirmed_ is already empty.
  for (auto& [path, hash] : std::exchange(unconfirmed_, {}))
    out.emplace_hint(out.end(), path, hash.str());
  return out;
}

std::optional<std::string> StateStore::UnconfirmedUpload(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = unconfirmed_.find(path);
  if (it == unconfirmed_.end()) return std::nullopt;
  return it->second.str();
}

void StateStore::DeleteFileState(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.Paths.erase(Record::Files, path);
}

// An absent map and an empty one look the same here; only Snapshot tells them apart.
std::map<std::string, std::string> StateStore::GetFolderMerkleHashes() const {
  std::shared_lock lock(mu_);
  if (!state_.FolderMerkleHashes) return {};
  return *state_.FolderMerkleHashes;
}

void StateStore::SetFolderMerkleHash(const std::string& folderID, const std::string& hash) {
  std::unique_lock lock(mu_);
  if (!state_.FolderMerkleHashes) state_.FolderMerkleHashes.emplace();
  state_.FolderMerkleHashes->insert_or_assign(folderID, hash);
}

// A present but empty tree differs from an absent one in memory, though the state file leaves out
// both.
void StateStore::EnsureThreeTrees() {
  std::unique_lock lock(mu_);
  for (Record tree : kTrees) state_.Paths.makePresent(tree);
}

std::optional<NodeState> StateStore::GetRemoteState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return nodeOf(state_.Paths.find(Record::Remote, path));
}

void StateStore::SetRemoteState(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  // As the journal gives it back: without IsDir.
  const JournalEntry remote = entryOf(JournalEntry::Kind::Remote, path, node);
  apply(state_, unconfirmed_, remote);
  journalLocked(remote);
}

// Has the effect that replaying a RemoteGone line has; the file, local and synced records stay.
void StateStore::DeleteRemoteState(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.Paths.erase(Record::Remote, path);
  journalLocked({.kind = JournalEntry::Kind::RemoteGone, .Path = path});
}

std::optional<NodeState> StateStore::GetLocalState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return nodeOf(state_.Paths.find(Record::Local, path));
}

// Local records are observations of the disk and are not journaled. Unlike SetRemoteState, this
// keeps IsDir.
void StateStore::SetLocalState(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  state_.Paths.set(Record::Local, path, PackedNode(node));
}

void StateStore::DeleteLocalState(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.Paths.erase(Record::Local, path);
}

std::optional<NodeState> StateStore::GetSyncedState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return nodeOf(state_.Paths.find(Record::Synced, path));
}

// Sets the file record and all three trees under one exclusive lock, so that no reader sees them
// disagree.
void StateStore::MarkSynced(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  state_.Paths.setAll(path, PackedNode(node));
  // As the journal's replay of the line does: an upload noted as sent is
  // answered once its path is in sync.
  unconfirmed_.erase(path);
  journalLocked(entryOf(JournalEntry::Kind::Synced, path, node));
}

// Removes the file record too. A note of an unanswered upload to the path stays.
void StateStore::DeleteFromAllTrees(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.Paths.eraseAll(path);
  journalLocked({.kind = JournalEntry::Kind::Forget, .Path = path});
}

NodeStateMap StateStore::AllSyncedFiles() const {
  std::shared_lock lock(mu_);
  NodeStateMap out;
  state_.Paths.forEach(Record::Synced, [&](const std::string& path, const PackedNode& v) {
    out.emplace_hint(out.end(), path, v.node());
  });
  return out;
}

// The lock is held for the whole walk, so fn must not call back into the store: a setter would
// wait for this very lock. The node is overwritten for the next entry, so fn must copy what it
// wants to keep.
void StateStore::ForEachSynced(
    const std::function<void(const std::string& path, const NodeState& node)>& fn) const {
  std::shared_lock lock(mu_);
  NodeState node;  // one value, its buffers reused from entry to entry
  state_.Paths.forEach(Record::Synced, [&](const std::string& path, const PackedNode& v) {
    v.readInto(node);
    fn(path, node);
  });
}

// The added slash keeps siblings out: "/doc" becomes "/doc/", which "/docs/a" does not match. The
// path dir itself does not count either, and "/" stays as it is.
bool StateStore::HasSyncedFilesBelow(const std::string& dir) const {
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::shared_lock lock(mu_);
  return state_.Paths.hasUnder(Record::Synced, prefix);
}

// Returns copies of the paths, so the caller may change the store while going through them.
std::vector<std::string> StateStore::SyncedPathsBelow(const std::string& dir) const {
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  state_.Paths.forEachUnder(
      Record::Synced, prefix,
      [&](const std::string& path, const PackedNode&) { out.push_back(path); });
  return out;
}

std::string StateStore::GetLastEventID() const {
  std::shared_lock lock(mu_);
  return state_.LastEventID;
}

void StateStore::SetLastEventID(const std::string& id) {
  std::unique_lock lock(mu_);
  state_.LastEventID = id;
}

// One lock covers the whole copy, so its trees belong to the same moment.
SyncState StateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return toSyncState(state_);
}

}  // namespace quorvel
