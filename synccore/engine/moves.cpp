#include "synccore/engine/moves.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/syncpath.h"

namespace quorvel {

namespace {

// Deletions of one side by the content they delete, each list in path order.
using ByContent = std::unordered_map<std::string, std::vector<uint32_t>>;

// Takes the deletion that pairs with the file at path: one of the same file
// name if any, else the first.
std::optional<uint32_t> takeDeletion(ByContent& deletions, const std::string& hash,
                                     const std::string& path,
                                     const std::vector<PackedDiffEntry>& entries) {
  const auto it = deletions.find(hash);
  if (it == deletions.end() || it->second.empty()) return std::nullopt;
  std::vector<uint32_t>& candidates = it->second;
  const std::string name = pathBase(path);
  auto pick = std::find_if(candidates.begin(), candidates.end(),
                           [&](uint32_t i) { return pathBase(entries[i].Path) == name; });
  if (pick == candidates.end()) pick = candidates.begin();
  const uint32_t taken = *pick;
  candidates.erase(pick);
  return taken;
}

}  // namespace

PlanMoves findMoves(const std::vector<PackedDiffEntry>& entries, const CycleView& local) {
  PlanMoves moves;
  ByContent goneRemote;  // deleted here: to delete on the server
  ByContent goneLocal;   // deleted on the server: to delete here
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const PackedDiffEntry& e = entries[i];
    if (e.Action == TTDiffDeleteRemote && e.RemoteState) {
      goneRemote[e.RemoteState->hash().str()].push_back(i);
    } else if (e.Action == TTDiffDeleteLocal && e.LocalState) {
      goneLocal[e.LocalState->hash().str()].push_back(i);
    }
  }
  // A plan without deletions on one side (a first sync) has no moves on it.
  std::vector<uint32_t> unpaired;  // downloads whose content no deletion here holds
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const PackedDiffEntry& e = entries[i];
    std::optional<uint32_t> from;
    if (e.Action == TTDiffUpload && e.LocalState && !goneRemote.empty()) {
      from = takeDeletion(goneRemote, e.LocalState->hash().str(), e.Path, entries);
    } else if (e.Action == TTDiffDownload && e.RemoteState) {
      if (!goneLocal.empty()) {
        from = takeDeletion(goneLocal, e.RemoteState->hash().str(), e.Path, entries);
      }
      if (!from) unpaired.push_back(i);
    }
    if (from) {
      moves.sources.emplace_back(i, entries[*from].Path);
      moves.pairedDeletions.insert(*from);
    }
  }
  // Nothing here can hold the content of a download when nothing is here.
  if (unpaired.empty() || local.empty()) return moves;

  // A file the plan leaves as it is (or uploads) keeps its content while
  // the plan runs: it may serve as the copy's source.
  std::unordered_set<std::string_view> changing;
  for (const PackedDiffEntry& e : entries) {
    if (e.Action != TTDiffUpload) changing.insert(e.Path);
  }
  std::unordered_map<std::string, std::string> holders;  // content -> a local file holding it
  for (uint32_t i : unpaired) holders.emplace(entries[i].RemoteState->hash().str(), "");
  std::string hash;
  for (const CycleView::Entry& f : local) {
    f.node.hash().read(hash);
    const auto it = holders.find(hash);
    if (it != holders.end() && it->second.empty() && !changing.contains(f.path)) {
      it->second = f.path;
    }
  }
  for (uint32_t i : unpaired) {
    const std::string& holder = holders.at(entries[i].RemoteState->hash().str());
    if (!holder.empty()) moves.sources.emplace_back(i, holder);
  }
  std::sort(moves.sources.begin(), moves.sources.end());
  return moves;
}

}  // namespace quorvel
