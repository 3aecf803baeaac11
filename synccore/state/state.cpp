// The state store: the state in memory, its snapshot and journal on disk.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "synccore/state/state.h"

namespace quorvel {

namespace {

constexpr std::string_view kSaveTempPrefix = ".sync_state_";
constexpr std::string_view kSaveTempSuffix = ".tmp";
// The temporary link through which the snapshot being replaced becomes the
// previous one; a name RemoveLeftoverTempFiles takes away after a crash.
constexpr std::string_view kPrevLinkName = ".sync_state_prevln.tmp";

template <class M>
std::optional<NodeState> lookup(const std::optional<M>& tree, const std::string& path) {
  if (!tree) return std::nullopt;
  auto it = tree->find(path);
  if (it == tree->end()) return std::nullopt;
  return it->second;
}

void ensureTree(std::optional<NodeStateMap>& tree) {
  if (!tree) tree.emplace();
}

// The same node in all three trees, and its hash, version and mtime in Files.
void markSyncedIn(SyncState& state, const std::string& path, const NodeState& node) {
  for (auto* tree : {&state.RemoteTree, &state.LocalTree, &state.SyncedTree}) {
    ensureTree(*tree);
    (*tree)->insert_or_assign(path, node);
  }
  state.Files.insert_or_assign(
      path, FileState{.Hash = node.Hash, .Version = node.Version, .Mtime = node.Mtime});
}

JournalEntry entryOf(JournalEntry::Kind kind, const std::string& path, const NodeState& node) {
  return {.kind = kind,
          .Path = path,
          .Hash = node.Hash,
          .Version = node.Version,
          .Size = node.Size,
          .Mtime = node.Mtime};
}

// One journaled change, applied to a state and the unconfirmed uploads.
void apply(SyncState& state, std::map<std::string, std::string>& unconfirmed,
           const JournalEntry& e) {
  const NodeState node{.Hash = e.Hash, .Size = e.Size, .Version = e.Version, .Mtime = e.Mtime};
  switch (e.kind) {
    case JournalEntry::Kind::Synced:
      unconfirmed.erase(e.Path);
      markSyncedIn(state, e.Path, node);
      break;
    case JournalEntry::Kind::Unconfirmed:
      unconfirmed.insert_or_assign(e.Path, e.Hash);
      break;
    case JournalEntry::Kind::Forget:
      for (auto* tree : {&state.RemoteTree, &state.LocalTree, &state.SyncedTree}) {
        if (*tree) (*tree)->erase(e.Path);
      }
      state.Files.erase(e.Path);
      break;
    case JournalEntry::Kind::Remote:
      ensureTree(state.RemoteTree);
      state.RemoteTree->insert_or_assign(e.Path, node);
      break;
    case JournalEntry::Kind::RemoteGone:
      if (state.RemoteTree) state.RemoteTree->erase(e.Path);
      break;
    case JournalEntry::Kind::Mark:
      break;
  }
}

// Replays the journal entries that follow the snapshot whose text hashes to
// base: those after its last mark. A journal without any mark (written
// before the first snapshot) follows whatever snapshot there is. A journal
// whose marks name other snapshots was folded into this one already; only
// its notes of unconfirmed uploads still count. Returns how many entries
// were applied as changes since base.
size_t replayAfter(const std::vector<JournalEntry>& entries, const std::string& base,
                   SyncState& state, std::map<std::string, std::string>& unconfirmed) {
  const auto isMark = [](const JournalEntry& e) { return e.kind == JournalEntry::Kind::Mark; };
  auto from = entries.begin();
  bool follows = true;
  if (std::any_of(entries.begin(), entries.end(), isMark)) {
    const auto mark = std::find_if(entries.rbegin(), entries.rend(), [&](const JournalEntry& e) {
      return isMark(e) && !base.empty() && e.Hash == base;
    });
    follows = mark != entries.rend();
    from = follows ? mark.base() : std::find_if(entries.rbegin(), entries.rend(), isMark).base();
  }
  size_t applied = 0;
  for (auto it = from; it != entries.end(); ++it) {
    if (isMark(*it) || (!follows && it->kind != JournalEntry::Kind::Unconfirmed)) continue;
    apply(state, unconfirmed, *it);
    ++applied;
  }
  return follows ? applied : 0;
}

// Makes the file at from also known as to, atomically replacing to.
Result<> linkOver(const std::string& from, const std::string& to) {
  const std::string temp = joinPath(parentDir(to), kPrevLinkName);
  ::unlink(temp.c_str());
  if (::link(from.c_str(), temp.c_str()) != 0) {
    return fail(Error::fromErrno("link " + from, errno));
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::fromErrno("rename " + temp, err));
  }
  return {};
}

}  // namespace

StateStore::StateStore(const std::string& syncDir)
    : path_(joinPath(joinPath(syncDir, ".quorvel"), "sync_state.json")),
      prevPath_(joinPath(joinPath(syncDir, ".quorvel"), "sync_state.prev.json")),
      journal_(path_) {}

Result<> StateStore::Load() {
  std::unique_lock lock(mu_);
  const std::vector<JournalEntry> journal = journal_.Read();
  auto text = readFile(path_);
  if (!text && !text.error().is(std::errc::no_such_file_or_directory)) {
    return fail(std::move(text).error());
  }
  std::optional<Error> damage;
  if (text) {
    auto decoded = decodeSyncStateInto(*text, state_);
    if (decoded || !decoded.error().is(Errc::damaged)) {
      // Read whole, or all but values of the wrong type (reported).
      currentHash_ = sha256Hex(*text);
      if (auto prev = readFile(prevPath_)) prevHash_ = sha256Hex(*prev);
      if (decoded) migrateToThreeTrees(state_);
      journalLines_ = replayAfter(journal, currentHash_, state_, unconfirmed_);
      return decoded;
    }
    damage = std::move(decoded).error();
  }
  // The snapshot is damaged (or gone while the previous one is there): the
  // previous snapshot and the journal since it give the state back.
  auto prev = readFile(prevPath_);
  if (!prev) {
    if (!damage) {
      // Nothing was ever saved here: whatever the journal holds.
      journalLines_ = replayAfter(journal, "", state_, unconfirmed_);
      return {};
    }
  } else if (SyncState rebuilt; decodeSyncStateInto(*prev, rebuilt)) {
    migrateToThreeTrees(rebuilt);
    prevHash_ = sha256Hex(*prev);
    replayAfter(journal, prevHash_, rebuilt, unconfirmed_);
    state_ = std::move(rebuilt);
    currentHash_.clear();  // the damaged file is not kept as a previous one
    snapshotStale_ = true;
    rebuiltFrom_ = damage ? damage->message() : "state file missing";
    return {};
  }
  stateLost_ = true;
  snapshotStale_ = true;
  replayAfter(journal, "", state_, unconfirmed_);
  if (!damage) damage = Error("state file missing and its previous one unreadable", Errc::damaged);
  return fail(std::move(*damage));
}

int StateStore::RemoveLeftoverTempFiles() const {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parentDir(path_), ec)) {
    const std::string name = entry.path().filename().string();
    // Only the names Save makes: the prefix, six characters, the suffix.
    if (name.size() == kSaveTempPrefix.size() + 6 + kSaveTempSuffix.size() &&
        name.starts_with(kSaveTempPrefix) && name.ends_with(kSaveTempSuffix) &&
        entry.is_regular_file(ec) && fs::remove(entry.path(), ec)) {
      ++removed;
    }
  }
  return removed;
}

Result<> StateStore::Save() {
  // Changes wait until the snapshot and its journal agree.
  std::unique_lock lock(mu_);
  QV_TRY(makeDirs(parentDir(path_), 0755));
  const std::string text = encodeSyncState(state_);
  const std::string hash = sha256Hex(text);
  // The snapshot being replaced stays as the previous one; the journal keeps
  // the changes since it, so that a damaged new snapshot can be rebuilt.
  if (!currentHash_.empty()) {
    if (auto kept = linkOver(path_, prevPath_)) {
      prevHash_ = currentHash_;
    } else if (!kept.error().is(std::errc::no_such_file_or_directory)) {
      return fail(std::move(kept).error());
    }
  }
  // writeFileAtomic also flushes the directory after the rename, so a power
  // cut right after a save brings back neither the old file nor no file.
  QV_TRY(writeFileAtomic(path_, text,
                         AtomicWriteOptions{.tempPrefix = std::string(kSaveTempPrefix),
                                            .tempSuffix = std::string(kSaveTempSuffix),
                                            .newFileMode = 0600,
                                            .keepExistingMode = false}));
  currentHash_ = hash;
  std::vector<JournalEntry> kept;
  if (!prevHash_.empty()) {
    const std::vector<JournalEntry> journal = journal_.Read();
    kept.push_back({.kind = JournalEntry::Kind::Mark, .Hash = prevHash_});
    const auto mark = std::find_if(journal.rbegin(), journal.rend(), [&](const JournalEntry& e) {
      return e.kind == JournalEntry::Kind::Mark && e.Hash == prevHash_;
    });
    if (mark != journal.rend()) kept.insert(kept.end(), mark.base(), journal.end());
  }
  kept.push_back({.kind = JournalEntry::Kind::Mark, .Hash = hash});
  for (const auto& [path, sent] : unconfirmed_) {
    kept.push_back({.kind = JournalEntry::Kind::Unconfirmed, .Path = path, .Hash = sent});
  }
  journalLines_ = 0;
  snapshotStale_ = false;
  // A journal that cannot be rewritten still replays right after the mark
  // it lacks: its lines are all in the new snapshot, so they are skipped.
  return journal_.Rewrite(kept);
}

Result<> StateStore::Commit() {
  std::shared_lock lock(mu_);
  return journal_.Sync();
}

bool StateStore::SnapshotDue() const {
  std::shared_lock lock(mu_);
  const size_t paths = state_.SyncedTree ? state_.SyncedTree->size() : state_.Files.size();
  return snapshotStale_ || journalLines_ >= std::max(kMinJournalLinesForSnapshot, paths / 4);
}

bool StateStore::JournalPending() const {
  std::shared_lock lock(mu_);
  return snapshotStale_ || journalLines_ > 0;
}

bool StateStore::stateLost() const {
  std::shared_lock lock(mu_);
  return stateLost_;
}

void StateStore::ClearStateLost() {
  std::unique_lock lock(mu_);
  stateLost_ = false;
}

std::optional<std::string> StateStore::RebuiltFrom() const {
  std::shared_lock lock(mu_);
  return rebuiltFrom_;
}

void StateStore::journalLocked(const JournalEntry& entry) {
  journal_.Append(entry);
  ++journalLines_;
}

std::optional<FileState> StateStore::GetFileState(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = state_.Files.find(path);
  if (it == state_.Files.end()) return std::nullopt;
  return it->second;
}

void StateStore::SetFileState(const std::string& path, const FileState& state) {
  std::unique_lock lock(mu_);
  state_.Files.insert_or_assign(path, state);
}

void StateStore::RecordTransfer(const std::string& path, const FileState& state) {
  std::unique_lock lock(mu_);
  state_.Files.insert_or_assign(path, state);
  unconfirmed_.erase(path);
  journalLocked({.kind = JournalEntry::Kind::Synced,
                 .Path = path,
                 .Hash = state.Hash,
                 .Version = state.Version,
                 .Mtime = state.Mtime});
}

void StateStore::NoteUploadSent(const std::string& path, const std::string& hash) {
  std::unique_lock lock(mu_);
  unconfirmed_.insert_or_assign(path, hash);
  journalLocked({.kind = JournalEntry::Kind::Unconfirmed, .Path = path, .Hash = hash});
}

std::map<std::string, std::string> StateStore::TakeUnconfirmedUploads() {
  std::unique_lock lock(mu_);
  return std::exchange(unconfirmed_, {});
}

std::optional<std::string> StateStore::UnconfirmedUpload(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = unconfirmed_.find(path);
  if (it == unconfirmed_.end()) return std::nullopt;
  return it->second;
}

void StateStore::DeleteFileState(const std::string& path) {
  std::unique_lock lock(mu_);
  state_.Files.erase(path);
}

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

void StateStore::EnsureThreeTrees() {
  std::unique_lock lock(mu_);
  ensureTree(state_.RemoteTree);
  ensureTree(state_.LocalTree);
  ensureTree(state_.SyncedTree);
}

std::optional<NodeState> StateStore::GetRemoteState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return lookup(state_.RemoteTree, path);
}

void StateStore::SetRemoteState(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  apply(state_, unconfirmed_, entryOf(JournalEntry::Kind::Remote, path, node));
  journalLocked(entryOf(JournalEntry::Kind::Remote, path, node));
}

void StateStore::DeleteRemoteState(const std::string& path) {
  std::unique_lock lock(mu_);
  const JournalEntry gone{.kind = JournalEntry::Kind::RemoteGone, .Path = path};
  apply(state_, unconfirmed_, gone);
  journalLocked(gone);
}

std::optional<NodeState> StateStore::GetLocalState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return lookup(state_.LocalTree, path);
}

void StateStore::SetLocalState(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  ensureTree(state_.LocalTree);
  state_.LocalTree->insert_or_assign(path, node);
}

void StateStore::DeleteLocalState(const std::string& path) {
  std::unique_lock lock(mu_);
  if (state_.LocalTree) state_.LocalTree->erase(path);
}

std::optional<NodeState> StateStore::GetSyncedState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return lookup(state_.SyncedTree, path);
}

void StateStore::MarkSynced(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  markSyncedIn(state_, path, node);
  journalLocked(entryOf(JournalEntry::Kind::Synced, path, node));
}

void StateStore::DeleteFromAllTrees(const std::string& path) {
  std::unique_lock lock(mu_);
  const JournalEntry forget{.kind = JournalEntry::Kind::Forget, .Path = path};
  apply(state_, unconfirmed_, forget);
  journalLocked(forget);
}

NodeStateMap StateStore::AllSyncedFiles() const {
  std::shared_lock lock(mu_);
  if (!state_.SyncedTree) return {};
  return *state_.SyncedTree;
}

bool StateStore::HasSyncedFilesBelow(const std::string& dir) const {
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::shared_lock lock(mu_);
  if (!state_.SyncedTree) return false;
  const auto it = state_.SyncedTree->lower_bound(prefix);
  return it != state_.SyncedTree->end() && it->first.starts_with(prefix);
}

std::string StateStore::GetLastEventID() const {
  std::shared_lock lock(mu_);
  return state_.LastEventID;
}

void StateStore::SetLastEventID(const std::string& id) {
  std::unique_lock lock(mu_);
  state_.LastEventID = id;
}

SyncState StateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

}  // namespace quorvel
