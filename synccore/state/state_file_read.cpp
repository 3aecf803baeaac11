// The state file read: the scanner's events straight into a path table.
//
// A document tree of 400,000 records would take several times the memory
// and twice the time, and the library's event parser alone takes most of a
// restart. What the file holds is collected apart and merged into the state
// only when the whole text is well-formed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/json.h"
#include "synccore/state/json_scanner.h"
#include "synccore/state/state.h"
#include "synccore/state/state_file.h"

namespace quorvel {

namespace {

// What one state file holds; a tree is present when its key held an object.
struct StateFileContent {
  std::optional<std::string> lastEventID;
  std::optional<std::map<std::string, std::string>> folderHashes;
  PathTable paths;
};

constexpr std::array<std::string_view, 3> kTreeKeys = {"remote_tree", "local_tree", "synced_tree"};

// Unknown keys and nulls are passed over; a value of the wrong type is
// recorded (the first one is reported) and passed over, so the rest of the
// file is still taken over.
class StateFileReader final : public JsonHandler {
 public:
  explicit StateFileReader(StateFileContent& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool v) override {
    if (skipping()) return true;
    if (slot_ == Slot::IsDir) {
      isDir_ = v;
      return true;
    }
    return mismatch(Json(v));
  }
  bool integer(int64_t v) override { return takeInteger(v); }
  bool unsignedInteger(uint64_t v) override {
    if (skipping()) return true;
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (slot_ == Slot::Size || slot_ == Slot::Version) {
        keep(Error("json: number out of range for int64"));
        return true;
      }
      return mismatch(Json(v));
    }
    return takeInteger(static_cast<int64_t>(v));
  }
  bool number(double v) override { return skipping() || mismatch(Json(v)); }
  bool string(std::string_view v) override {
    if (skipping()) return true;
    switch (slot_) {
      case Slot::LastEventID:
        out_.lastEventID.emplace(v);
        return true;
      case Slot::MapString:
        out_.folderHashes->insert_or_assign(entryKey_, std::string(v));
        return true;
      case Slot::Hash:
        hash_.assign(v);
        return true;
      case Slot::Mtime:
        mtime_.assign(v);
        return true;
      default:
        return mismatch(Json(""));
    }
  }

  bool startObject() override {
    if (skipping()) return enter();
    switch (slot_) {
      case Slot::Document:
        break;
      case Slot::Map:
        startMap();
        break;
      case Slot::Record:
        hash_.clear();
        mtime_.clear();
        size_ = version_ = 0;
        isDir_ = false;
        break;
      default:
        mismatch(Json::object());
        skipFrom_ = depth_;
        break;
    }
    return enter();
  }
  bool startArray() override {
    if (skipping()) return enter();
    if (!mismatch(Json::array())) return false;
    skipFrom_ = depth_;
    return enter();
  }
  bool endArray() override { return leave(); }

  bool key(std::string_view k) override {
    if (skipping()) return true;
    switch (depth_) {
      case 1:
        topKey_.assign(k);
        slot_ = topSlot();
        break;
      case 2:
        entryKey_.assign(k);
        slot_ = section_ == kFolderHashes ? Slot::MapString : Slot::Record;
        break;
      default:
        fieldKey_.assign(k);
        slot_ = fieldSlot();
        break;
    }
    return true;
  }

  bool endObject() override {
    if (!skipping() && depth_ == 3) {
      writer_->set(record_, entryKey_, PackedNode(hash_, size_, version_, mtime_, isDir_));
    }
    return leave();
  }

  // A document that is not an object: nothing is taken.
  const std::optional<Error>& fatal() const { return fatal_; }
  const std::optional<Error>& firstError() const { return first_; }

 private:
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
    IsDir
  };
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

  Slot topSlot() const {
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
    if (topKey_ == "folder_merkle_hashes") {
      section_ = kFolderHashes;
      out_.folderHashes.emplace();
      return;
    }
    if (topKey_ == "files") {
      section_ = kFiles;
      record_ = Record::Files;
    } else {
      section_ = kTree;
      const size_t i = static_cast<size_t>(std::find(kTreeKeys.begin(), kTreeKeys.end(), topKey_) -
                                           kTreeKeys.begin());
      record_ = kTrees[i];
    }
    writer_.reset();
    if (out_.paths.count(record_) > 0) out_.paths.clear(record_);
    out_.paths.makePresent(record_);
    writer_.emplace(out_.paths);
  }

  bool takeInteger(int64_t v) {
    if (skipping()) return true;
    switch (slot_) {
      case Slot::Version:
        version_ = v;
        return true;
      case Slot::Size:
        size_ = v;
        return true;
      default:
        return mismatch(Json(v));
    }
  }

  // Records a value of the wrong type for the current slot. False ends the
  // reading: the document itself must be an object.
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
  std::optional<PathTable::SortedWriter> writer_;  // into the current section's records
  int depth_ = 0;                                  // objects and arrays open around the next event
  int skipFrom_ = -1;  // while >= 0, a value is passed over until depth_ is back here
  Slot slot_ = Slot::Document;
  Section section_ = kNone;
  Record record_ = Record::Files;
  std::string topKey_, entryKey_, fieldKey_;
  // The record being read.
  std::string hash_, mtime_;
  int64_t size_ = 0, version_ = 0;
  bool isDir_ = false;
  std::optional<Error> first_, fatal_;
};

}  // namespace

Result<size_t> TextSource::read(char* into, size_t room) {
  const size_t n = std::min({room, piece_, text_.size() - at_});
  std::memcpy(into, text_.data() + at_, n);
  at_ += n;
  return n;
}

Result<> readStateText(StateTextSource& source, StoredState& state) {
  StateFileContent content;
  std::optional<StateFileReader> reader(std::in_place, content);
  JsonScanner scanner([&](char* into, size_t room) { return source.read(into, room); });
  if (QV_TRY(scanner.scan(*reader)) == JsonOutcome::Refused) {
    // The library decides, from the start.
    reader.reset();
    content = StateFileContent{};
    reader.emplace(content);
    const std::string text = QV_TRY(source.whole());
    if (auto parsed = parseWithLibrary(text, *reader); !parsed) {
      return fail(Error(parsed.error().message(), Errc::damaged));
    }
  }
  // Nothing could be taken over: the text is not a state file at all.
  if (reader->fatal()) return fail(Error(reader->fatal()->message(), Errc::damaged));

  if (content.lastEventID) state.LastEventID = std::move(*content.lastEventID);
  if (content.folderHashes) {
    if (!state.FolderMerkleHashes || state.FolderMerkleHashes->empty()) {
      state.FolderMerkleHashes = std::move(content.folderHashes);
    } else {
      for (auto& [id, hash] : *content.folderHashes) {
        state.FolderMerkleHashes->insert_or_assign(id, std::move(hash));
      }
    }
  }
  state.Paths.mergeFrom(std::move(content.paths));
  if (reader->firstError()) return fail(*reader->firstError());
  return {};
}

Result<> decodeSyncStateInto(std::string_view text, SyncState& state) {
  StoredState stored = toStoredState(state);
  TextSource source(text);
  auto decoded = readStateText(source, stored);
  if (decoded || !decoded.error().is(Errc::damaged)) state = toSyncState(stored);
  return decoded;
}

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

}  // namespace quorvel
