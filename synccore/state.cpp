#include "synccore/state.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/fileutil.h"
#include "base/json.h"

namespace quorvel {

namespace {

// --- writing ---------------------------------------------------------------
//
// The file is written by hand rather than through a JSON document: a state
// of 100,000 paths holds 400,000 records, and building them as a document
// first costs several times the memory and time of the text itself. Strings
// that need any escaping go through the shared JSON writer, so the bytes are
// the same as json::dumpIndented would give.

// Bytes that stand for themselves inside a JSON string of the file.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

bool needsEscaping(std::string_view s) {
  for (unsigned char c : s) {
    if (!kPlainByte[c]) return true;
  }
  return false;
}

void putString(std::string& out, std::string_view s) {
  if (!needsEscaping(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += json::dumpCompact(Json(std::string(s)));
}

void putInt(std::string& out, int64_t n) {
  fmt::format_int text(n);
  out.append(text.data(), text.size());
}

void putIndent(std::string& out, int level) {
  out.append(static_cast<size_t>(2 * level), ' ');
}

// Starts a member of an object at `level`: the separator after the previous
// member, the indentation and the key.
void putKey(std::string& out, int level, std::string_view key, bool first) {
  out += first ? "\n" : ",\n";
  putIndent(out, level);
  putString(out, key);
  out += ": ";
}

void putEnd(std::string& out, int level) {
  out += '\n';
  putIndent(out, level);
  out += '}';
}

void putValue(std::string& out, int level, const FileState& f) {
  out += '{';
  putKey(out, level + 1, "hash", true);
  putString(out, f.Hash);
  putKey(out, level + 1, "version", false);
  putInt(out, f.Version);
  putKey(out, level + 1, "mtime", false);
  putString(out, f.Mtime);
  putEnd(out, level);
}

void putValue(std::string& out, int level, const NodeState& n) {
  out += '{';
  putKey(out, level + 1, "hash", true);
  putString(out, n.Hash);
  putKey(out, level + 1, "size", false);
  putInt(out, n.Size);
  putKey(out, level + 1, "version", false);
  putInt(out, n.Version);
  if (!n.Mtime.empty()) {
    putKey(out, level + 1, "mtime", false);
    putString(out, n.Mtime);
  }
  if (n.IsDir) {
    putKey(out, level + 1, "is_dir", false);
    out += "true";
  }
  putEnd(out, level);
}

void putValue(std::string& out, int /*level*/, const std::string& s) {
  putString(out, s);
}

template <class V>
void putMap(std::string& out, int level, const std::map<std::string, V>& m) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    putKey(out, level + 1, key, first);
    putValue(out, level + 1, value);
    first = false;
  }
  putEnd(out, level);
}

// A map that is written only when it holds at least one entry.
template <class V>
void putOptionalMap(std::string& out, std::string_view key,
                    const std::optional<std::map<std::string, V>>& m) {
  if (!m || m->empty()) return;
  putKey(out, 1, key, false);
  putMap(out, 1, *m);
}

// Reserves room for a text of about `size` bytes. Touching tens of fresh
// megabytes page by page costs more than writing the text itself (measured
// 0.25 s for 80 MB on a virtual machine), so a large buffer asks for huge
// pages; the kernel may ignore the advice.
void reserveText(std::string& out, size_t size) {
  out.reserve(size);
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  if (size < 4 * kHugePage) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(out.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(out.data()) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Room for the whole text of a state with typical paths, so that a large
// state is written into one allocation; only what is written is touched.
size_t encodedSizeHint(const SyncState& s) {
  constexpr size_t kPerRecord = 384;  // a record with a hash, a path and a time is ~210
  size_t records = s.Files.size();
  if (s.FolderMerkleHashes) records += s.FolderMerkleHashes->size();
  for (const auto* tree : {&s.RemoteTree, &s.LocalTree, &s.SyncedTree}) {
    if (*tree) records += (*tree)->size();
  }
  return 4096 + records * kPerRecord;
}

// --- reading ---------------------------------------------------------------

// Keeps the first decoding error while decoding goes on, so that one value
// of the wrong type does not keep the rest of the file out.
class FirstError {
 public:
  void keep(Result<> r) {
    if (!r && !err_) err_ = std::move(r).error();
  }
  void keep(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Result<> result() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  std::optional<Error> err_;
};

bool decodeRecord(const Json& v, FileState& f, FirstError& errs) {
  errs.keep(json::read(v, "hash", f.Hash));
  errs.keep(json::read(v, "version", f.Version));
  errs.keep(json::read(v, "mtime", f.Mtime));
  return true;
}

bool decodeRecord(const Json& v, NodeState& n, FirstError& errs) {
  errs.keep(json::read(v, "hash", n.Hash));
  errs.keep(json::read(v, "size", n.Size));
  errs.keep(json::read(v, "version", n.Version));
  errs.keep(json::read(v, "mtime", n.Mtime));
  errs.keep(json::read(v, "is_dir", n.IsDir));
  return true;
}

// Decodes one map entry's value; false when it is not taken over.
template <class V>
bool decodeEntry(const Json& v, V& out, FirstError& errs) {
  if (!v.is_object()) {
    errs.keep(json::typeError(v, "object"));
    return false;
  }
  return decodeRecord(v, out, errs);
}

bool decodeEntry(const Json& v, std::string& out, FirstError& errs) {
  if (!v.is_string()) {
    errs.keep(json::typeError(v, "string"));
    return false;
  }
  out = v.get_ref<const std::string&>();
  return true;
}

// The object under obj[key], or nullptr when the key is missing or null. A
// value of another type is recorded as an error.
const Json* findMap(const Json& obj, std::string_view key, FirstError& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    errs.keep(wrapf(json::typeError(*it, "object"), "json: field \"{}\"", key));
    return nullptr;
  }
  return &*it;
}

// Adds the entries of the map under obj[key] to m, each replacing an entry
// of the same path.
template <class V>
void decodeMapInto(const Json& obj, std::string_view key, std::map<std::string, V>& m,
                   FirstError& errs) {
  const Json* value = findMap(obj, key, errs);
  if (!value) return;
  for (auto it = value->begin(); it != value->end(); ++it) {
    V entry{};
    FirstError entryErrs;
    if (decodeEntry(it.value(), entry, entryErrs)) m.insert_or_assign(it.key(), std::move(entry));
    if (auto r = entryErrs.result(); !r) {
      errs.keep(wrapf(r.error(), "json: field \"{}\": key \"{}\"", key, it.key()));
    }
  }
}

// As decodeMapInto, creating the map first when the file holds one.
template <class V>
void decodeOptionalMapInto(const Json& obj, std::string_view key,
                           std::optional<std::map<std::string, V>>& m, FirstError& errs) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_object() && !m) m.emplace();
  if (m) {
    decodeMapInto(obj, key, *m, errs);
  } else {
    findMap(obj, key, errs);  // records a value of the wrong type
  }
}

// Fills each absent tree from Files. Trees present in the file, even empty
// ones, are kept as they are.
void migrateToThreeTrees(SyncState& s) {
  for (auto* tree : {&s.RemoteTree, &s.LocalTree, &s.SyncedTree}) {
    if (*tree) continue;
    NodeStateMap m;
    for (const auto& [path, f] : s.Files) {
      m.emplace_hint(m.end(), path,
                     NodeState{.Hash = f.Hash, .Version = f.Version, .Mtime = f.Mtime});
    }
    *tree = std::move(m);
  }
}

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

}  // namespace

std::string encodeSyncState(const SyncState& state) {
  std::string out;
  reserveText(out, encodedSizeHint(state));
  out += '{';
  putKey(out, 1, "last_event_id", true);
  putString(out, state.LastEventID);
  putKey(out, 1, "files", false);
  putMap(out, 1, state.Files);
  putOptionalMap(out, "folder_merkle_hashes", state.FolderMerkleHashes);
  putOptionalMap(out, "remote_tree", state.RemoteTree);
  putOptionalMap(out, "local_tree", state.LocalTree);
  putOptionalMap(out, "synced_tree", state.SyncedTree);
  putEnd(out, 0);
  return out;
}

Result<> decodeSyncStateInto(std::string_view text, SyncState& state) {
  Json doc = QV_TRY(json::parse(text));
  if (!doc.is_object()) return fail(json::typeError(doc, "object"));

  FirstError errs;
  errs.keep(json::read(doc, "last_event_id", state.LastEventID));
  decodeMapInto(doc, "files", state.Files, errs);
  decodeOptionalMapInto(doc, "folder_merkle_hashes", state.FolderMerkleHashes, errs);
  decodeOptionalMapInto(doc, "remote_tree", state.RemoteTree, errs);
  decodeOptionalMapInto(doc, "local_tree", state.LocalTree, errs);
  decodeOptionalMapInto(doc, "synced_tree", state.SyncedTree, errs);
  return errs.result();
}

StateStore::StateStore(const std::string& syncDir)
    : path_(joinPath(joinPath(syncDir, ".quorvel"), "sync_state.json")) {}

Result<> StateStore::Load() {
  std::unique_lock lock(mu_);
  auto text = readFile(path_);
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return {};
    return fail(std::move(text).error());
  }
  QV_TRY(decodeSyncStateInto(*text, state_));
  migrateToThreeTrees(state_);
  return {};
}

Result<> StateStore::Save() const {
  // The read lock is held until the rename: a change made after this save
  // started waits and is therefore in the next save's file, so two saves can
  // never replace a newer file by an older one.
  std::shared_lock lock(mu_);
  QV_TRY(makeDirs(parentDir(path_), 0755));
  const std::string text = encodeSyncState(state_);
  // writeFileAtomic also flushes the directory after the rename, so a power
  // cut right after a save brings back neither the old file nor no file.
  return writeFileAtomic(path_, text,
                         AtomicWriteOptions{.tempPrefix = ".sync_state_",
                                            .tempSuffix = ".tmp",
                                            .newFileMode = 0600,
                                            .keepExistingMode = false});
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
  ensureTree(state_.RemoteTree);
  state_.RemoteTree->insert_or_assign(path, node);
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

std::optional<NodeState> StateStore::GetSyncedState(const std::string& path) const {
  std::shared_lock lock(mu_);
  return lookup(state_.SyncedTree, path);
}

void StateStore::MarkSynced(const std::string& path, const NodeState& node) {
  std::unique_lock lock(mu_);
  for (auto* tree : {&state_.RemoteTree, &state_.LocalTree, &state_.SyncedTree}) {
    ensureTree(*tree);
    (*tree)->insert_or_assign(path, node);
  }
  state_.Files.insert_or_assign(
      path, FileState{.Hash = node.Hash, .Version = node.Version, .Mtime = node.Mtime});
}

void StateStore::DeleteFromAllTrees(const std::string& path) {
  std::unique_lock lock(mu_);
  for (auto* tree : {&state_.RemoteTree, &state_.LocalTree, &state_.SyncedTree}) {
    if (*tree) (*tree)->erase(path);
  }
  state_.Files.erase(path);
}

NodeStateMap StateStore::AllSyncedFiles() const {
  std::shared_lock lock(mu_);
  if (!state_.SyncedTree) return {};
  return *state_.SyncedTree;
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
