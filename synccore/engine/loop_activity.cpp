// What sync did, kept for `quorvel activity`: each finished transfer,
// deletion, conflict and move of a plan, one record each, written once per
// set or slice of outcomes.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/timefmt.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// The local file's size now; the plan's local states of a full cycle carry
// none.
int64_t localSize(const std::string& syncDir, const PackedDiffEntry& entry) {
  if (entry.LocalState && entry.LocalState->size() > 0) return entry.LocalState->size();
  struct stat st {};
  const std::string abs = syncDir + entry.Path;
  return ::stat(abs.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The size the server's state gives, else that of the file placed here:
// a notification's state carries none.
int64_t remoteSize(const std::string& syncDir, const PackedDiffEntry& entry) {
  if (entry.RemoteState && entry.RemoteState->size() > 0) return entry.RemoteState->size();
  struct stat st {};
  const std::string abs = syncDir + entry.Path;
  return ::stat(abs.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The size a deleted file had, as far as any record of it tells.
int64_t deletedSize(const StateStore& store, const PackedDiffEntry& entry) {
  int64_t size = 0;
  for (const auto& node : {entry.LocalState, entry.RemoteState}) {
    if (node) size = std::max(size, node->size());
  }
  for (const auto& node : {store.GetSyncedState(entry.Path), store.GetRemoteState(entry.Path),
                           store.GetLocalState(entry.Path)}) {
    if (node) size = std::max(size, node->Size);
  }
  return size;
}

}  // namespace

void EngineLoop::Impl::noteActivity(uint64_t set, const CyclePlan& plan,
                                    const std::vector<EntryOutcome>& outcomes) {
  const std::string time = formatRfc3339(p.clock.now());
  const PlanMoves& moves = plan.moves;
  // The old names of moves: the paths of the deletions that pair with them.
  std::set<std::string_view> movedFrom;
  for (const uint32_t index : moves.pairedDeletions) movedFrom.insert(plan.entries[index].Path);
  const auto sourceOf = [&](uint32_t index) -> const std::string* {
    const auto it = std::lower_bound(moves.sources.begin(), moves.sources.end(), index,
                                     [](const auto& s, uint32_t i) { return s.first < i; });
    if (it == moves.sources.end() || it->first != index) return nullptr;
    return movedFrom.contains(it->second) ? &it->second : nullptr;
  };
  std::set<uint32_t> seen;  // an entry run more than once counts once
  for (const EntryOutcome& o : outcomes) {
    if (o.status != EntryOutcome::Status::Done || !seen.insert(o.entry).second) continue;
    if (moves.pairedDeletions.contains(o.entry)) continue;  // told with its move
    const PackedDiffEntry& entry = plan.entries[o.entry];
    if (set != kCycleSet) {
      const auto it = work.find(entry.Path);
      if (it == work.end() || it->second.set != set) continue;
    }
    ActivityRecord r{.time = time, .path = entry.Path};
    const std::string* from = sourceOf(o.entry);
    switch (entry.Action) {
      case TTDiffUpload:
        r.direction = from ? "move" : "up";
        r.size = localSize(p.syncDir, entry);
        break;
      case TTDiffDownload:
        r.direction = from ? "move" : "down";
        r.size = remoteSize(p.syncDir, entry);
        break;
      case TTDiffConflict:
      case TTDiffKeepRemote:
        r.direction = "conflict";
        r.size = entry.LocalState ? localSize(p.syncDir, entry) : remoteSize(p.syncDir, entry);
        break;
      case TTDiffDeleteLocal:
        r.direction = "deleted here";
        r.size = deletedSize(p.store, entry);
        break;
      case TTDiffDeleteRemote:
        r.direction = "deleted there";
        r.size = deletedSize(p.store, entry);
        break;
      case TTDiffNone:
      case TTDiffBothDeleted:
      case TTDiffSyncedOnly:
        continue;
    }
    if (from) r.from = *from;
    activity.add(std::move(r));
  }
  if (auto written = activity.flush(); !written) {
    // Losing the history costs only what `activity` shows.
    log::warn("activity not recorded", {{"module", "sync"}, {"error", written.error()}});
  }
}

}  // namespace quorvel
