// The state file: its text written by hand in pieces, read by a scanner.
#include "synccore/state/state_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/json.h"
#include "synccore/state/json_scanner.h"
#include "synccore/state/state.h"

namespace quorvel {

namespace {

// --- writing ---------------------------------------------------------------
//
// The file is written by hand rather than through a JSON document: a state
// of 100,000 paths holds 400,000 records, and building them as a document
// first costs several times the memory and time of the text itself. Strings
// that need any escaping go through the shared JSON writer, so the bytes are
// the same as json::dumpIndented would give.

void putString(std::string& out, std::string_view s) {
  json::appendString(out, s);
}

// A packed text (a hash, a time) is plain ASCII.
template <class Codec>
void putText(std::string& out, const PackedText<Codec>& text) {
  if (text.packed()) {
    out += '"';
    text.appendTo(out);
    out += '"';
    return;
  }
  putString(out, text.str());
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

void putFile(std::string& out, int level, const PackedNode& f) {
  out += '{';
  putKey(out, level + 1, "hash", true);
  putText(out, f.hash());
  putKey(out, level + 1, "version", false);
  putInt(out, f.version());
  putKey(out, level + 1, "mtime", false);
  putText(out, f.mtime());
  putEnd(out, level);
}

void putNode(std::string& out, int level, const PackedNode& n) {
  out += '{';
  putKey(out, level + 1, "hash", true);
  putText(out, n.hash());
  putKey(out, level + 1, "size", false);
  putInt(out, n.size());
  putKey(out, level + 1, "version", false);
  putInt(out, n.version());
  if (!n.mtime().empty()) {
    putKey(out, level + 1, "mtime", false);
    putText(out, n.mtime());
  }
  if (n.isDir()) {
    putKey(out, level + 1, "is_dir", false);
    out += "true";
  }
  putEnd(out, level);
}

// The records of one kind as a map at level 1 ("{}" when there are none).
bool putRecords(TextSink& sink, const PathTable& paths, Record r) {
  std::string& out = sink.out();
  if (paths.count(r) == 0) {
    out += "{}";
    return true;
  }
  out += '{';
  bool first = true, ok = true;
  paths.forEach(r, [&](const std::string& path, const PackedNode& v) {
    if (!ok) return;
    putKey(out, 2, path, first);
    if (r == Record::Files) {
      putFile(out, 2, v);
    } else {
      putNode(out, 2, v);
    }
    first = false;
    ok = sink.endRecord();
  });
  putEnd(out, 1);
  return ok;
}

constexpr std::array<std::string_view, 3> kTreeKeys = {"remote_tree", "local_tree", "synced_tree"};

}  // namespace

TextSink::TextSink(size_t piece, HandOn handOn) : piece_(piece), handOn_(std::move(handOn)) {
  text_.reserve(std::min(piece, size_t{1} << 20) + 4096);
}

bool TextSink::handOnText() {
  if (failed_) return false;
  if (auto r = handOn_(text_); !r) {
    failed_ = std::move(r).error();
    return false;
  }
  text_.clear();
  return true;
}

Result<> TextSink::finish() {
  if (!failed_ && handOn_ && !text_.empty()) handOnText();
  if (failed_) return fail(*failed_);
  return {};
}

Result<> writeStateText(const StoredState& s, TextSink& sink) {
  std::string& out = sink.out();
  out += '{';
  putKey(out, 1, "last_event_id", true);
  putString(out, s.LastEventID);
  putKey(out, 1, "files", false);
  bool ok = putRecords(sink, s.Paths, Record::Files);
  if (ok && s.FolderMerkleHashes && !s.FolderMerkleHashes->empty()) {
    putKey(out, 1, "folder_merkle_hashes", false);
    out += '{';
    bool first = true;
    for (const auto& [id, hash] : *s.FolderMerkleHashes) {
      putKey(out, 2, id, first);
      putString(out, hash);
      first = false;
      if (!(ok = sink.endRecord())) break;
    }
    putEnd(out, 1);
  }
  for (size_t i = 0; ok && i < kTrees.size(); ++i) {
    if (s.Paths.count(kTrees[i]) == 0) continue;
    putKey(out, 1, kTreeKeys[i], false);
    ok = putRecords(sink, s.Paths, kTrees[i]);
  }
  if (ok) putEnd(out, 0);
  return sink.finish();
}

std::string encodeSyncState(const SyncState& state) {
  TextSink sink;
  if (!writeStateText(toStoredState(state), sink)) return {};  // a kept text cannot fail
  return sink.take();
}

SyncState toSyncState(const StoredState& s) {
  SyncState out{.LastEventID = s.LastEventID, .FolderMerkleHashes = s.FolderMerkleHashes};
  s.Paths.forEach(Record::Files, [&](const std::string& path, const PackedNode& v) {
    out.Files.emplace_hint(out.Files.end(), path, v.file());
  });
  const std::array<std::optional<NodeStateMap>*, 3> trees = {&out.RemoteTree, &out.LocalTree,
                                                             &out.SyncedTree};
  for (size_t i = 0; i < kTrees.size(); ++i) {
    if (!s.Paths.present(kTrees[i])) continue;
    NodeStateMap& tree = trees[i]->emplace();
    s.Paths.forEach(kTrees[i], [&](const std::string& path, const PackedNode& v) {
      tree.emplace_hint(tree.end(), path, v.node());
    });
  }
  return out;
}

StoredState toStoredState(const SyncState& s) {
  StoredState out{.LastEventID = s.LastEventID, .FolderMerkleHashes = s.FolderMerkleHashes};
  PathTable::SortedWriter files(out.Paths);
  for (const auto& [path, f] : s.Files) files.set(Record::Files, path, PackedNode(f));
  const std::array<const std::optional<NodeStateMap>*, 3> trees = {&s.RemoteTree, &s.LocalTree,
                                                                   &s.SyncedTree};
  for (size_t i = 0; i < kTrees.size(); ++i) {
    if (!*trees[i]) continue;
    out.Paths.makePresent(kTrees[i]);
    PathTable::SortedWriter writer(out.Paths);
    for (const auto& [path, n] : **trees[i]) writer.set(kTrees[i], path, PackedNode(n));
  }
  return out;
}

}  // namespace quorvel
