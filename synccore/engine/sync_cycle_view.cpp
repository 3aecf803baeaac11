/*
 * Keeps the entries in one vector sorted by path, so that lookups, replacements and removals all
 * start from the same binary search. Bulk building skips that order: append only pushes to the
 * end, and seal restores sorted, unique paths before anything searches.
 */
#include "synccore/engine/sync_cycle_view.h"

#include <algorithm>

namespace quorvel {

namespace {

bool pathLess(const CycleView::Entry& e, std::string_view path) {
  return std::string_view(e.path) < path;
}

}  // namespace

// Nothing is sorted here, so the map must already iterate in the byte order the searches use.
CycleView::CycleView(const NodeStateMap& map) {
  entries_.reserve(map.size());
  for (const auto& [path, node] : map) entries_.push_back({path, PackedNode(node)});
}

CycleView::const_iterator CycleView::lower_bound(std::string_view path) const {
  return std::lower_bound(entries_.begin(), entries_.end(), path, pathLess);
}

CycleView::const_iterator CycleView::find(std::string_view path) const {
  const auto it = lower_bound(path);
  return it != end() && it->path == path ? it : end();
}

std::vector<CycleView::Entry>::iterator CycleView::at(std::string_view path) {
  return std::lower_bound(entries_.begin(), entries_.end(), path, pathLess);
}

std::optional<NodeState> CycleView::get(std::string_view path) const {
  const auto it = find(path);
  if (it == end()) return std::nullopt;
  return it->node.node();
}

void CycleView::set(std::string_view path, const NodeState& node, uint32_t folder) {
  set(path, PackedNode(node), folder);
}

void CycleView::set(std::string_view path, const PackedNode& node, uint32_t folder) {
  // The insertion point when the path is absent, so inserting there keeps the order without a
  // sort.
  const auto it = at(path);
  if (it != entries_.end() && it->path == path) {
    it->node = node;
    it->folder = folder;
    return;
  }
  entries_.insert(it, Entry{std::string(path), node, folder});
}

bool CycleView::erase(std::string_view path) {
  const auto it = at(path);
  if (it == entries_.end() || it->path != path) return false;
  entries_.erase(it);
  return true;
}

void CycleView::append(std::string path, const PackedNode& node, uint32_t folder) {
  entries_.push_back({std::move(path), node, folder});
}

void CycleView::seal() {
  // Using >= also catches equal neighbours; a strictly ascending view is left untouched after one
  // pass.
  const auto outOfOrder = [](const Entry& a, const Entry& b) { return a.path >= b.path; };
  if (std::adjacent_find(entries_.begin(), entries_.end(), outOfOrder) != entries_.end()) {
    // Equal paths stay in the order appended; the last of each run is kept.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.path < b.path; });
    // Compacts in place: for a(1), a(2), b(3), a(1) is skipped, a(2) moves to slot 0, b(3) to slot
    // 1, and slot 2 is erased.
    auto out = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto next = std::next(it);
      if (next != entries_.end() && next->path == it->path) continue;
      // The check avoids moving an entry onto itself, which could lose its path.
      if (out != it) *out = std::move(*it);
      ++out;
    }
    entries_.erase(out, entries_.end());
  }
}

}  // namespace quorvel
