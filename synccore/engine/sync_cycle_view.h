// One of the views a sync cycle compares: one side's files by sync path, in
// a form small enough that a cycle can hold three of them at 100,000 paths.
//
// A CycleView is a vector of entries sorted by path in byte order, each the
// path and its state as a PackedNode (packed_node.h: a content hash in its
// 32 bytes, an RFC 3339 time in 8), about 100 bytes a path where a
// NodeStateMap entry costs 300. Lookups are binary searches. set and erase
// move the entries after the path and are meant for the few paths a cycle
// changes one by one (clashes, adopted uploads); a view of many paths is
// built with append and seal.
//
// An entry may carry the index of the server folder that listed the path
// (kNoFolder when none), which the remote view's entries do.
//
// Plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/state/packed_node.h"
#include "synccore/state/state.h"

namespace quorvel {

class CycleView {
 public:
  static constexpr uint32_t kNoFolder = UINT32_MAX;

  struct Entry {
    std::string path;
    PackedNode node;
    uint32_t folder = kNoFolder;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  CycleView() = default;
  // The entries of a map, in its order. Implicit, so that a map stands
  // wherever a view is asked for.
  CycleView(const NodeStateMap& map);  // NOLINT(google-explicit-constructor)

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The entry of path; end() when the view has none.
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // The first entry whose path is not less than path.
  const_iterator lower_bound(std::string_view path) const;
  // The state of path, unpacked; nullopt when the view has none.
  std::optional<NodeState> get(std::string_view path) const;

  // Gives path this state (and folder), in place of any it had.
  void set(std::string_view path, const NodeState& node, uint32_t folder = kNoFolder);
  void set(std::string_view path, const PackedNode& node, uint32_t folder = kNoFolder);
  // Removes the entry of path; whether there was one.
  bool erase(std::string_view path);
  // Removes every entry for which pred(entry) holds; how many.
  template <class Pred>
  size_t eraseIf(Pred&& pred) {
    return std::erase_if(entries_, pred);
  }

  // Building: entries appended in any order, then seal() sorts them once.
  // Lookups and set/erase are only for a sealed view.
  void reserve(size_t n) { entries_.reserve(n); }
  void append(std::string path, const PackedNode& node, uint32_t folder = kNoFolder);
  // Sorts the appended entries by path; of several with one path, the one
  // appended last is kept.
  void seal();

 private:
  std::vector<Entry>::iterator at(std::string_view path);

  std::vector<Entry> entries_;
};

}  // namespace quorvel
