// The state file: its text written by hand, read by a streaming parser.
#include "synccore/state/state.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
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
//
// The file is read with the JSON parser's event interface straight into
// maps: a document tree of 400,000 records would take several times the
// memory and twice the time. What the file holds is collected apart and
// merged into the state only when the whole text is well-formed.

// What one state file holds; a map is set when its key held an object.
struct StateFileContent {
  std::optional<std::string> lastEventID;
  std::optional<std::map<std::string, FileState>> files;
  std::optional<std::map<std::string, std::string>> folderHashes;
  std::array<std::optional<NodeStateMap>, 3> trees;  // remote, local, synced
};

constexpr std::array<std::string_view, 3> kTreeKeys = {"remote_tree", "local_tree", "synced_tree"};

// Event handler for Json::sax_parse. Unknown keys and nulls are passed over;
// a value of the wrong type is recorded (the first one is reported) and
// passed over, so the rest of the file is still taken over.
class StateFileReader {
 public:
  explicit StateFileReader(StateFileContent& out) : out_(out) {}

  // What the value after the current key is decoded into.
  enum class Slot {
    Ignore,
    Document,
    LastEventID,
    Map,
    MapString,
    Record,
    Hash,
    Mtime,
    Size,
    Version,
    IsDir,
  };

  bool null() { return true; }
  bool boolean(bool v) {
    if (skipping()) return true;
    if (slot_ == Slot::IsDir) {
      node_.IsDir = v;
      return true;
    }
    return mismatch(Json(v));
  }
  bool number_integer(int64_t v) { return integer(v); }
  bool number_unsigned(uint64_t v) {
    if (skipping()) return true;
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (slot_ == Slot::Size || slot_ == Slot::Version) {
        keep(Error("json: number out of range for int64"));
        return true;
      }
      return mismatch(Json(v));
    }
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(double v, const std::string&) {
    if (skipping()) return true;
    return mismatch(Json(v));
  }
  bool string(std::string& v) {
    if (skipping()) return true;
    switch (slot_) {
      case Slot::LastEventID:
        out_.lastEventID = std::move(v);
        return true;
      case Slot::MapString:
        out_.folderHashes->insert_or_assign(entryKey_, std::move(v));
        return true;
      case Slot::Hash:
        (section_ == kFiles ? file_.Hash : node_.Hash) = std::move(v);
        return true;
      case Slot::Mtime:
        (section_ == kFiles ? file_.Mtime : node_.Mtime) = std::move(v);
        return true;
      default:
        return mismatch(Json(""));
    }
  }
  bool binary(Json::binary_t&) { return skipping() || mismatch(Json::binary({})); }

  bool start_object(size_t) {
    if (skipping()) return enter();
    switch (slot_) {
      case Slot::Document:
        break;
      case Slot::Map:
        startMap();
        break;
      case Slot::Record:
        file_ = FileState{};
        node_ = NodeState{};
        break;
      default:
        mismatch(Json::object());
        skipFrom_ = depth_;
        break;
    }
    return enter();
  }
  bool start_array(size_t) {
    if (skipping()) return enter();
    if (!mismatch(Json::array())) return false;
    skipFrom_ = depth_;
    return enter();
  }
  bool end_array() { return leave(); }

  bool key(std::string& k) {
    if (skipping()) return true;
    switch (depth_) {
      case 1:
        topKey_ = std::move(k);
        slot_ = topSlot();
        break;
      case 2:
        entryKey_ = std::move(k);
        slot_ = section_ == kFolderHashes ? Slot::MapString : Slot::Record;
        break;
      default:
        fieldKey_ = std::move(k);
        slot_ = fieldSlot();
        break;
    }
    return true;
  }

  bool end_object() {
    if (!skipping() && depth_ == 3) commitRecord();
    return leave();
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError_ = Error(fmt::format("json: {}", e.what()));
    return false;
  }

  // The syntax error or a document that is not an object: nothing is taken.
  const std::optional<Error>& fatal() const { return fatal_ ? fatal_ : syntaxError_; }
  const std::optional<Error>& firstError() const { return first_; }

 private:
  enum Section { kNone, kFiles, kFolderHashes, kTree };

  bool skipping() const { return skipFrom_ >= 0; }
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    if (depth_ == skipFrom_) skipFrom_ = -1;
    return true;
  }

  Slot topSlot() {
    if (topKey_ == "last_event_id") return Slot::LastEventID;
    if (topKey_ == "files" || topKey_ == "folder_merkle_hashes") return Slot::Map;
    for (std::string_view k : kTreeKeys) {
      if (topKey_ == k) return Slot::Map;
    }
    return Slot::Ignore;
  }

  Slot fieldSlot() const {
    if (fieldKey_ == "hash") return Slot::Hash;
    if (fieldKey_ == "version") return Slot::Version;
    if (fieldKey_ == "mtime") return Slot::Mtime;
    if (section_ == kTree && fieldKey_ == "size") return Slot::Size;
    if (section_ == kTree && fieldKey_ == "is_dir") return Slot::IsDir;
    return Slot::Ignore;
  }

  // A repeated key replaces the earlier map, as a document reader would.
  void startMap() {
    if (topKey_ == "files") {
      section_ = kFiles;
      out_.files.emplace();
    } else if (topKey_ == "folder_merkle_hashes") {
      section_ = kFolderHashes;
      out_.folderHashes.emplace();
    } else {
      section_ = kTree;
      tree_ = static_cast<size_t>(std::find(kTreeKeys.begin(), kTreeKeys.end(), topKey_) -
                                  kTreeKeys.begin());
      out_.trees[tree_].emplace();
    }
  }

  void commitRecord() {
    if (section_ == kFiles) {
      out_.files->insert_or_assign(entryKey_, std::move(file_));
    } else {
      out_.trees[tree_]->insert_or_assign(entryKey_, std::move(node_));
    }
  }

  bool integer(int64_t v) {
    if (skipping()) return true;
    switch (slot_) {
      case Slot::Version:
        (section_ == kFiles ? file_.Version : node_.Version) = v;
        return true;
      case Slot::Size:
        node_.Size = v;
        return true;
      default:
        return mismatch(Json(v));
    }
  }

  // Records a value of the wrong type for the current slot. False ends the
  // parse: the document itself must be an object.
  bool mismatch(const Json& sample) {
    if (depth_ == 0) {
      fatal_ = json::typeError(sample, "object");
      return false;
    }
    if (slot_ == Slot::Ignore) return true;
    keep(json::typeError(sample, expectedType()));
    return true;
  }

  const char* expectedType() const {
    switch (slot_) {
      case Slot::Map:
      case Slot::Record:
        return "object";
      case Slot::Size:
      case Slot::Version:
        return "integer";
      case Slot::IsDir:
        return "bool";
      default:
        return "string";
    }
  }

  // Keeps the first error, with where it was found.
  void keep(Error e) {
    if (first_) return;
    if (depth_ >= 3) e = wrapf(std::move(e), "json: field \"{}\"", fieldKey_);
    if (depth_ >= 2) e = wrapf(std::move(e), "key \"{}\"", entryKey_);
    first_ = wrapf(std::move(e), "json: field \"{}\"", topKey_);
  }

  StateFileContent& out_;
  int depth_ = 0;      // objects and arrays open around the next event
  int skipFrom_ = -1;  // while >= 0, a value is passed over until depth_ is back here
  Slot slot_ = Slot::Document;
  Section section_ = kNone;
  size_t tree_ = 0;
  std::string topKey_, entryKey_, fieldKey_;
  FileState file_;  // the record being read in Files
  NodeState node_;  // the record being read in a tree
  std::optional<Error> first_, fatal_, syntaxError_;
};

// Adds the entries of `from` to `to`, each replacing one of the same key.
template <class V>
void mergeMap(std::map<std::string, V>& to, std::map<std::string, V>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  for (auto& [key, value] : from) to.insert_or_assign(key, std::move(value));
}

template <class V>
void mergeMap(std::optional<std::map<std::string, V>>& to,
              std::optional<std::map<std::string, V>>&& from) {
  if (!from) return;
  if (!to) to.emplace();
  mergeMap(*to, std::move(*from));
}

}  // namespace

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
  StateFileContent content;
  StateFileReader reader(content);
  try {
    Json::sax_parse(text, &reader);
  } catch (const Json::exception& e) {
    return fail(Error(fmt::format("json: {}", e.what()), Errc::damaged));
  }
  // Nothing could be taken over: the text is not a state file at all.
  if (reader.fatal()) return fail(Error(reader.fatal()->message(), Errc::damaged));

  if (content.lastEventID) state.LastEventID = std::move(*content.lastEventID);
  if (content.files) mergeMap(state.Files, std::move(*content.files));
  mergeMap(state.FolderMerkleHashes, std::move(content.folderHashes));
  mergeMap(state.RemoteTree, std::move(content.trees[0]));
  mergeMap(state.LocalTree, std::move(content.trees[1]));
  mergeMap(state.SyncedTree, std::move(content.trees[2]));
  if (reader.firstError()) return fail(*reader.firstError());
  return {};
}

}  // namespace quorvel
