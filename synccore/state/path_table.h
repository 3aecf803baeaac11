// The records of every sync path in one sorted table: what the state store
// keeps in memory of Files and the three trees.
//
// Each path has one entry holding up to four records (its FileState and its
// remote, local and synced nodes), and the records that are equal are kept
// once: after a sync, when all four agree, a path costs one map node with
// one PackedNode in it (about 160 bytes plus the path) where four maps of
// NodeStates cost over a kilobyte. A Files record shares a node that has its
// hash, version and mtime, whatever that node's size.
//
// A table also knows which trees are present: an absent tree differs from
// an empty one (Files is always present).
//
// Plain value; not thread-safe (the state store guards it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "synccore/state/packed_node.h"

namespace quorvel {

// The four records of a path, in the order their sections take in the file.
enum class Record : uint8_t { Files, Remote, Local, Synced };
inline constexpr size_t kRecords = 4;
inline constexpr std::array<Record, 3> kTrees = {Record::Remote, Record::Local, Record::Synced};

// The records of one path.
class PathEntry {
 public:
  PathEntry() = default;
  PathEntry(const PathEntry& other);
  PathEntry(PathEntry&&) noexcept = default;
  PathEntry& operator=(const PathEntry& other);
  PathEntry& operator=(PathEntry&&) noexcept = default;

  // The record, or nullptr when the path has none. For Record::Files only
  // the hash, version and mtime count.
  const PackedNode* get(Record r) const;
  bool has(Record r) const { return slot_[index(r)] != 0; }
  bool empty() const { return slot_ == std::array<uint8_t, kRecords>{}; }

  // Sets one record; returns whether the path had it before.
  bool set(Record r, const PackedNode& value);
  // The same value in every record (a path in sync).
  void setAll(const PackedNode& value);
  // Removes one record; returns whether the path had it.
  bool erase(Record r);

 private:
  static size_t index(Record r) { return static_cast<size_t>(r); }
  const PackedNode& value(size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  // Keeps, for each record, the value `want` names (nullptr: none), each
  // distinct value once.
  void rebuild(const std::array<const PackedNode*, kRecords>& want);

  PackedNode first_;
  std::unique_ptr<PackedNode[]> more_;    // values 2 to 4, when there are several
  std::array<uint8_t, kRecords> slot_{};  // per record: its value's number from 1, 0 for none
};

class PathTable {
 public:
  using Entries = std::map<std::string, PathEntry, std::less<>>;

  const PackedNode* find(Record r, std::string_view path) const;
  // Sets the record and makes its tree present.
  void set(Record r, std::string_view path, const PackedNode& value);
  // The same value in every record and every tree present (a path in sync).
  void setAll(std::string_view path, const PackedNode& value);
  void erase(Record r, std::string_view path);
  void eraseAll(std::string_view path);

  // Whether the tree (or Files) is present, and how many paths it holds.
  bool present(Record r) const { return present_[static_cast<size_t>(r)]; }
  void makePresent(Record r) { present_[static_cast<size_t>(r)] = true; }
  size_t count(Record r) const { return count_[static_cast<size_t>(r)]; }
  // Removes every record of the kind (the tree stays present).
  void clear(Record r);

  // Whether a path that starts with prefix holds the record.
  bool hasUnder(Record r, std::string_view prefix) const;

  // forEach for the paths that start with prefix.
  template <class F>
  void forEachUnder(Record r, std::string_view prefix, F&& fn) const {
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix); ++it) {
      if (const PackedNode* v = it->second.get(r)) fn(it->first, *v);
    }
  }

  // Calls fn(path, const PackedNode&) for each path holding the record, in
  // path order.
  template <class F>
  void forEach(Record r, F&& fn) const {
    for (const auto& [path, entry] : entries_) {
      if (const PackedNode* v = entry.get(r)) fn(path, *v);
    }
  }

  // Adds other's records, each replacing the one of the same path and kind;
  // a tree present there becomes present here.
  void mergeFrom(PathTable&& other);
  // Fills each absent tree from Files (size 0, no directory); trees present,
  // even empty ones, are kept.
  void fillAbsentTreesFromFiles();

  // A writer for records given in path order, as the state file lists them:
  // each lookup starts next to the previous one.
  class SortedWriter {
   public:
    explicit SortedWriter(PathTable& table) : table_(table), hint_(table.entries_.begin()) {}
    void set(Record r, std::string_view path, const PackedNode& value);

   private:
    PathTable& table_;
    Entries::iterator hint_;
  };

 private:
  PathEntry& entryFor(std::string_view path);
  void eraseIfEmpty(Entries::iterator it);

  Entries entries_;
  std::array<size_t, kRecords> count_{};
  std::array<bool, kRecords> present_{true, false, false, false};
};

}  // namespace quorvel
