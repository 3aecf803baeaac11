#include "synccore/engine/planner.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel {

CyclePlan planCycle(const CycleInput& in) {
  CyclePlan plan;
  plan.entries = ComputeThreeTreeDiff(in.local, in.remote, in.synced);
  plan.deletions = checkDeletions(plan.entries, in.synced.size());
  if (in.stateLost && plan.deletions.localDeletions + plan.deletions.remoteDeletions > 0) {
    plan.deletionsHeld = true;
    plan.heldReason = fmt::format(
        "deletions held back: the sync state could not be read, so {} files gone from the sync "
        "directory and {} gone from the server are kept until a full sync completes",
        plan.deletions.remoteDeletions, plan.deletions.localDeletions);
  } else if (plan.deletions.holds() && !in.deletionsConfirmed) {
    plan.deletionsHeld = true;
    plan.heldReason = plan.deletions.reason();
  }
  if (plan.deletionsHeld) {
    std::erase_if(plan.entries, [](const ThreeTreeDiffEntry& e) { return isDeletion(e.Action); });
  }
  for (const ThreeTreeDiffEntry& entry : plan.entries) {
    const auto record = in.remoteFiles.find(entry.Path);
    const FileInfo* remoteFile = record == in.remoteFiles.end() ? nullptr : &record->second;
    if (std::optional<DiffEntry> action = actionFor(entry, remoteFile)) {
      plan.actions.push_back(std::move(*action));
    }
  }
  return plan;
}

std::optional<ThreeTreeDiffEntry> planPath(const std::string& path, const PathInput& in) {
  static const NodeState kAbsent;
  const ThreeTreeDiffAction action = computePathAction(
      in.local.has_value(), in.remote.has_value(), in.synced.has_value(),
      in.local.value_or(kAbsent), in.remote.value_or(kAbsent), in.synced.value_or(kAbsent));
  if (action == TTDiffNone) return std::nullopt;
  return ThreeTreeDiffEntry{.Action = action,
                            .Path = path,
                            .LocalState = in.local,
                            .RemoteState = in.remote,
                            .SyncedState = in.synced};
}

std::optional<DiffEntry> actionFor(const ThreeTreeDiffEntry& entry, const FileInfo* remoteFile) {
  std::optional<DiffEntry> diff = entry.ToDiffEntry();
  if (!diff) return std::nullopt;
  if (remoteFile) {
    diff->RemoteFile = *remoteFile;
  } else if (entry.RemoteState) {
    diff->RemoteFile = FileInfo{.Path = entry.Path,
                                .Hash = entry.RemoteState->Hash,
                                .Size = entry.RemoteState->Size,
                                .Version = entry.RemoteState->Version};
  }
  return diff;
}

}  // namespace quorvel
