/*
 * Holds up to four records per path in one sorted map, storing equal ones once. A PathEntry
 * reaches a value through the record's slot number; a change that cannot be made in place goes
 * through rebuild, which works out anew what is shared. PathTable adds a count and a presence flag
 * per kind, so whatever adds or removes records must keep count_ in step and leave no empty entry
 * behind.
 */
#include "synccore/state/path_table.h"

#include <iterator>
#include <utility>

namespace quorvel {

PathEntry::PathEntry(const PathEntry& other) : first_(other.first_), slot_(other.slot_) {
  if (other.more_) {
    more_ = std::make_unique<PackedNode[]>(kRecords - 1);
    for (size_t i = 0; i + 1 < kRecords; ++i) more_[i] = other.more_[i];
  }
}

PathEntry& PathEntry::operator=(const PathEntry& other) {
  if (this != &other) *this = PathEntry(other);
  return *this;
}

const PackedNode* PathEntry::get(Record r) const {
  const uint8_t s = slot_[index(r)];
  return s == 0 ? nullptr : &value(s - 1u);
}

bool PathEntry::set(Record r, const PackedNode& value) {
  const bool had = has(r);
  // The common cases: a path's first record, and one equal to the single
  // value its records share (a state file read section by section).
  if (empty()) {
    first_ = value;
    slot_[index(r)] = 1;
    return false;
  }
  // While more_ is null, the records present all use first_, so a match needs only slot 1. A Files
  // value of size 0 may match a first_ of size 5, which then keeps its 5.
  if (!more_ && (r == Record::Files ? first_.sameFile(value) : first_ == value)) {
    slot_[index(r)] = 1;
    return had;
  }
  std::array<const PackedNode*, kRecords> want;
  for (size_t i = 0; i < kRecords; ++i) want[i] = i == index(r) ? &value : get(Record(i));
  rebuild(want);
  return had;
}

void PathEntry::setAll(const PackedNode& value) {
  first_ = value;
  more_.reset();
  slot_.fill(1);
}

bool PathEntry::erase(Record r) {
  if (!has(r)) return false;
  std::array<const PackedNode*, kRecords> want;
  // Erasing the last record leaves want all null; rebuild then resets first_ and the slots, and
  // the entry is empty().
  for (size_t i = 0; i < kRecords; ++i) want[i] = i == index(r) ? nullptr : get(Record(i));
  rebuild(want);
  return true;
}

void PathEntry::rebuild(const std::array<const PackedNode*, kRecords>& want) {
  // Copies first: `want` points into this entry's values.
  PackedNode values[kRecords];
  std::array<uint8_t, kRecords> slot{};
  size_t n = 0;
  // The trees come first, so that a Files record shares whichever of their
  // values has its hash, version and mtime.
  for (Record r : {Record::Synced, Record::Remote, Record::Local, Record::Files}) {
    const PackedNode* w = want[index(r)];
    if (w == nullptr) continue;
    size_t i = 0;
    while (i < n && !(r == Record::Files ? values[i].sameFile(*w) : values[i] == *w)) ++i;
    if (i == n) values[n++] = *w;
    // With Remote and Synced at A, Local at B and Files matching only B, values becomes A, B and
    // the slots are 1 for Remote and Synced, 2 for Local and Files.
    slot[index(r)] = static_cast<uint8_t>(i + 1);
  }
  first_ = std::move(values[0]);
  if (n > 1) {
    if (!more_) more_ = std::make_unique<PackedNode[]>(kRecords - 1);
    for (size_t i = 1; i < kRecords; ++i) more_[i - 1] = std::move(values[i]);
  } else {
    more_.reset();
  }
  slot_ = slot;
}

const PackedNode* PathTable::find(Record r, std::string_view path) const {
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second.get(r);
}

// The entry may be new and empty, so the caller must put a record in it at once.
PathEntry& PathTable::entryFor(std::string_view path) {
  auto it = entries_.lower_bound(path);
  if (it == entries_.end() || it->first != path) {
    it = entries_.emplace_hint(it, std::string(path), PathEntry());
  }
  return it->second;
}

void PathTable::eraseIfEmpty(Entries::iterator it) {
  if (it->second.empty()) entries_.erase(it);
}

void PathTable::set(Record r, std::string_view path, const PackedNode& value) {
  makePresent(r);
  if (!entryFor(path).set(r, value)) ++count_[static_cast<size_t>(r)];
}

void PathTable::setAll(std::string_view path, const PackedNode& value) {
  PathEntry& entry = entryFor(path);
  // Counted before entry.setAll, which fills every slot and would hide which records are new.
  for (size_t i = 0; i < kRecords; ++i) {
    present_[i] = true;
    if (!entry.has(Record(i))) ++count_[i];
  }
  entry.setAll(value);
}

void PathTable::erase(Record r, std::string_view path) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  if (it->second.erase(r)) --count_[static_cast<size_t>(r)];
  eraseIfEmpty(it);
}

void PathTable::eraseAll(std::string_view path) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  for (size_t i = 0; i < kRecords; ++i) {
    if (it->second.has(Record(i))) --count_[i];
  }
  entries_.erase(it);
}

void PathTable::clear(Record r) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it->second.erase(r);
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
  count_[static_cast<size_t>(r)] = 0;
}

// Paths with a common prefix are neighbours in the sorted map, so one short scan finds them. For
// "/a/" it starts past "/a", sees "/a/x" and stops at "/ab".
bool PathTable::hasUnder(Record r, std::string_view prefix) const {
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.has(r)) return true;
  }
  return false;
}

void PathTable::mergeFrom(PathTable&& other) {
  for (size_t i = 0; i < kRecords; ++i) present_[i] = present_[i] || other.present_[i];
  if (entries_.empty()) {
    entries_ = std::move(other.entries_);
    count_ = other.count_;
    return;
  }
  SortedWriter writer(*this);
  for (const auto& [path, entry] : other.entries_) {
    for (size_t i = 0; i < kRecords; ++i) {
      if (const PackedNode* v = entry.get(Record(i))) writer.set(Record(i), path, *v);
    }
  }
}

void PathTable::fillAbsentTreesFromFiles() {
  for (Record tree : kTrees) {
    if (present(tree)) continue;
    makePresent(tree);
    for (auto& [path, entry] : entries_) {
      const PackedNode* file = entry.get(Record::Files);
      if (file == nullptr) continue;
      // asFile() makes a separate node first, because set may rebuild the entry and move the value
      // file points to.
      entry.set(tree, file->asFile());
      // Needs no check of set's result: an absent tree has no records, so each one is new.
      ++count_[static_cast<size_t>(tree)];
    }
  }
}

void PathTable::SortedWriter::set(Record r, std::string_view path, const PackedNode& value) {
  Entries& entries = table_.entries_;
  const auto holds = [&](Entries::iterator it) { return it != entries.end() && it->first == path; };
  // hint_ is the entry last used. The tries go from cheap to dear: the same path, the next entry,
  // an append after the last key, then a full search, as when a new section starts again at "/a".
  // The entry at hint_ must not be erased while the writer is in use.
  if (!holds(hint_)) {
    const auto next = hint_ == entries.end() ? entries.end() : std::next(hint_);
    if (holds(next)) {
      hint_ = next;
    } else if (entries.empty() || std::prev(entries.end())->first < path) {
      hint_ = entries.emplace_hint(entries.end(), std::string(path), PathEntry());
    } else {
      hint_ = entries.lower_bound(path);
      if (!holds(hint_)) hint_ = entries.emplace_hint(hint_, std::string(path), PathEntry());
    }
  }
  table_.makePresent(r);
  if (!hint_->second.set(r, value)) ++table_.count_[static_cast<size_t>(r)];
}

}  // namespace quorvel
