/*
 * Decides what a sync cycle has to do from three views of the tree: local, remote and last synced.
 * planCycleEntries compares the views, pairs the moves and applies the deletion guard; planActions
 * then turns the remaining entries into executable actions. Moves and actions refer to entries by
 * index, so the entry vector must not be reordered or filtered without computing those indexes
 * again. planPath and explainDecision handle one path at a time, and findFileFolderClashes looks
 * for names that are a file in one place and a directory in another.
 */
#include "synccore/engine/planner.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel {

// The actions are built last, because holding deletions back removes entries and shifts the
// indexes that the actions store.
CyclePlan planCycle(const CycleInput& in) {
  CyclePlan plan = planCycleEntries(in);
  plan.actions = planActions(plan.entries, in.remoteFolderIDs, plan.moves);
  return plan;
}

std::vector<DiffEntry> planActions(const std::vector<PackedDiffEntry>& entries,
                                   const std::vector<std::string>& folderIDs,
                                   const PlanMoves& moves) {
  std::vector<DiffEntry> actions;
  actions.reserve(entries.size());
  // Both lists ascend by entry index, so one forward pass joins them. With sources {1,
  // "/d/a.txt"}, entry 0 leaves the iterator where it is and entry 1 takes "/d/a.txt" as its
  // Source.
  auto source = moves.sources.begin();
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackedDiffEntry& entry = entries[i];
    // A folder index outside the list gives an empty ID instead of reading past the end.
    const std::string_view folderID = entry.RemoteFolder < folderIDs.size()
                                          ? std::string_view(folderIDs[entry.RemoteFolder])
                                          : std::string_view();
    if (std::optional<DiffEntry> action = actionFor(entry.entry(), folderID)) {
      // Entries without an action are skipped, so an action's position can differ from its
      // entry's; the index stored here leads back to the entry.
      action->Entry = static_cast<uint32_t>(i);
      while (source != moves.sources.end() && source->first < i) ++source;
      if (source != moves.sources.end() && source->first == i) action->Source = source->second;
      actions.push_back(std::move(*action));
    }
  }
  return actions;
}

CyclePlan planCycleEntries(const CycleInput& in) {
  CyclePlan plan;
  plan.entries = ComputePackedDiff(in.local, in.remote, in.synced,
                                   in.stateLost ? SyncedBase::Lost : SyncedBase::Known);
  // A lost state makes every absence suspect, a move's old name too.
  if (!in.stateLost) plan.moves = findMoves(plan.entries, in.local);
  {
    // The guard counts actions alone: the deletions, without their states,
    // and no half of a move.
    std::vector<ThreeTreeDiffEntry> deletions;
    // Two deletions of which one is paired with an upload count as one.
    for (uint32_t i = 0; i < plan.entries.size(); ++i) {
      const PackedDiffEntry& e = plan.entries[i];
      if (isDeletion(e.Action) && !plan.moves.pairedDeletions.contains(i)) {
        deletions.push_back({.Action = e.Action});
      }
    }
    // A set of changes may view few synced paths: 60 deletions among 60 viewed paths are measured
    // against a syncedTotal of 1000, not 60. When syncedTotal is the smaller number, the size of
    // the view counts.
    plan.deletions = checkDeletions(deletions, std::max(in.syncedTotal, in.synced.size()));
  }
  // A lost state gives no deletions (SyncedBase::Lost): only the guard holds.
  if (plan.deletions.holds() && !in.deletionsConfirmed) {
    plan.deletionsHeld = true;
    plan.heldReason = plan.deletions.reason();
  }
  if (plan.deletionsHeld) {
    // Moves go on: their deletions delete no content.
    std::vector<PackedDiffEntry> kept;
    // plan.deletions is left alone here, so it still reports the count that made the guard hold.
    kept.reserve(plan.entries.size());
    for (uint32_t i = 0; i < plan.entries.size(); ++i) {
      PackedDiffEntry& e = plan.entries[i];
      if (!isDeletion(e.Action) || plan.moves.pairedDeletions.contains(i)) {
        kept.push_back(std::move(e));
      }
    }
    plan.entries = std::move(kept);
    // Dropping entries shifted the rest: with entry 0 gone, an upload at index 3 is now at 2. The
    // old pairs would name the wrong entries, so they are found again.
    if (!in.stateLost) plan.moves = findMoves(plan.entries, in.local);
  }
  return plan;
}

namespace {

// Whether view holds a path below the directory dir that stays: one the
// comparison does not delete (synced, and gone from the other side).
bool holdsBelow(const CycleView& view, const std::string& dir, const CycleView* other = nullptr,
                const CycleView* synced = nullptr) {
  // The slash keeps siblings out: for "/d" the prefix "/d/" matches "/d/a.txt" but not
  // "/d2/a.txt". Paths sharing a prefix are adjacent in the view, so the walk can stop at the
  // first that lacks it.
  const std::string prefix = dir + "/";
  for (auto it = view.lower_bound(prefix); it != view.end() && it->path.starts_with(prefix); ++it) {
    // Without other and synced nothing counts as deleted, and the first path found answers the
    // question.
    const bool deleted =
        other && synced && synced->contains(it->path) && !other->contains(it->path);
    if (!deleted) return true;
  }
  return false;
}

// Whether view holds any path below the directory whose path with a
// trailing "/" is prefix.
bool anyBelow(const CycleView& view, const std::string& prefix) {
  const auto it = view.lower_bound(prefix);
  return it != view.end() && it->path.starts_with(prefix);
}

}  // namespace

std::vector<std::string> findFileFolderClashes(const CycleInput& in) {
  std::vector<std::string> out;
  std::string prefix;
  const auto consider = [&](const std::string& path) {
    // Every clash has files below the path on one side: most paths have
    // none, and are done with at once.
    prefix.assign(path).push_back('/');
    if (!anyBelow(in.remote, prefix) && !anyBelow(in.local, prefix)) return;
    // A file the comparison deletes (synced, unchanged, gone from the other
    // side) gives way to the directory.
    const auto stays = [&](const CycleView& view, const CycleView& other) {
      const auto it = view.find(path);
      // With synced hash A and the path gone from the other side, a file still at A does not stay,
      // while one edited to A2 does. A file never synced stays too.
      if (it == view.end()) return false;
      const auto synced = in.synced.find(path);
      return synced == in.synced.end() || other.contains(path) ||
             !(synced->node.hash() == it->node.hash());
    };
    const bool fileRemote = stays(in.remote, in.local);
    const bool fileLocal = stays(in.local, in.remote);
    const bool syncedFile = in.synced.contains(path);
    const bool syncedDir = holdsBelow(in.synced, path);
    // A directory whose files the comparison deletes gives way to the file.
    const bool dirRemote = holdsBelow(in.remote, path, &in.local, &in.synced);
    const bool dirLocal = holdsBelow(in.local, path, &in.remote, &in.synced);
    // Three cases clash: the server has both a file and paths below it; a local file meets a
    // server directory that had no synced paths below it; a server file meets a local directory
    // where no file was synced. For example, a new local "/x" and a new server "/x/y.txt" are the
    // second case.
    const bool clash = (fileRemote && holdsBelow(in.remote, path)) ||
                       (fileLocal && dirRemote && !syncedDir) ||
                       (fileRemote && dirLocal && !syncedFile);
    if (clash && (out.empty() || out.back() != path)) out.push_back(path);
  };
  for (const CycleView::Entry& e : in.remote) consider(e.path);
  for (const CycleView::Entry& e : in.local) consider(e.path);
  // A path present in both views is considered twice, once in each loop; std::unique removes only
  // neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ThreeTreeDiffEntry> planPath(const std::string& path, const PathInput& in) {
  // Stands in for a missing node; the has_value flags, not this node's fields, tell the comparison
  // that a side is absent.
  static const NodeState kAbsent;
  const ThreeTreeDiffAction action =
      computePathAction(in.local.has_value(), in.remote.has_value(), in.synced.has_value(),
                        in.local.value_or(kAbsent), in.remote.value_or(kAbsent),
                        in.synced.value_or(kAbsent), in.base);
  if (action == TTDiffNone) return std::nullopt;
  return ThreeTreeDiffEntry{.Action = action,
                            .Path = path,
                            .LocalState = in.local,
                            .RemoteState = in.remote,
                            .SyncedState = in.synced};
}

std::string explainDecision(ThreeTreeDiffAction action, const PathInput& in) {
  switch (action) {
    case TTDiffNone:
      return in.local || in.remote ? "the same here and on the server as at the last sync"
                                   : "neither here nor on the server";
    case TTDiffUpload:
      return in.synced ? "changed here since the last sync; it goes to the server"
                       : "new here; it goes to the server";
    case TTDiffDownload:
      return in.synced ? "changed on the server since the last sync; it comes here"
                       : "new on the server; it comes here";
    case TTDiffConflict:
      // The missing sides are tested first, since the texts after them speak of content on both
      // sides.
      if (!in.local)
        return "deleted here but changed on the server; the server's version comes back";
      if (!in.remote) return "deleted on the server but changed here; it goes back to the server";
      return in.synced ? "changed here and on the server; the server's version is kept beside it "
                         "as a conflict copy and this one goes to the server"
                       : "made here and on the server with different content; the server's "
                         "version is kept beside it as a conflict copy";
    case TTDiffDeleteLocal:
      return "deleted on the server and unchanged here; it is deleted here";
    case TTDiffDeleteRemote:
      return "deleted here and unchanged on the server; it is deleted there";
    case TTDiffBothDeleted:
      return "deleted here and on the server; only its record is left to forget";
    case TTDiffSyncedOnly:
      return "the same content here and on the server; only its record is written";
    case TTDiffKeepRemote:
      return "different here and on the server while the sync state is lost; the server's "
             "version keeps the name and this one is kept beside it as a conflict copy";
  }
  // Each case above returns, so only a value outside the listed actions gets here.
  return "";
}

// The result points into remoteFolderIDs and is valid only while that list is unchanged. It is
// empty when the server view lacks the path or its folder index is out of range.
std::string_view CycleInput::folderOf(std::string_view path) const {
  const auto it = remote.find(path);
  if (it == remote.end() || it->folder >= remoteFolderIDs.size()) return {};
  return remoteFolderIDs[it->folder];
}

std::shared_ptr<const FileInfo> remoteRecord(const std::string& path, const NodeState& remote,
                                             std::string_view folderID) {
  // The folder ID is copied into the record, which may therefore outlive the view passed in.
  return std::make_shared<const FileInfo>(FileInfo{.Path = path,
                                                   .Hash = remote.Hash,
                                                   .Size = remote.Size,
                                                   .Version = remote.Version,
                                                   .FolderID = std::string(folderID),
                                                   .UpdatedAt = remote.Mtime});
}

std::optional<DiffEntry> actionFor(const ThreeTreeDiffEntry& entry, std::string_view folderID) {
  std::optional<DiffEntry> diff = entry.ToDiffEntry();
  if (!diff) return std::nullopt;
  // Without a remote state, RemoteFile stays as ToDiffEntry left it.
  if (entry.RemoteState) diff->RemoteFile = remoteRecord(entry.Path, *entry.RemoteState, folderID);
  return diff;
}

}  // namespace quorvel
