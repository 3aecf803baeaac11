#include "synccore/engine/local_backlog.h"

#include <algorithm>
#include <set>

#include "synccore/engine/planner.h"
#include "synccore/local/diff.h"

namespace quorvel {

namespace {

// What a cycle carries out, as opposed to records alone.
bool carriesWork(ThreeTreeDiffAction action) {
  switch (action) {
    case TTDiffUpload:
    case TTDiffDownload:
    case TTDiffConflict:
    case TTDiffDeleteLocal:
    case TTDiffDeleteRemote:
    case TTDiffKeepRemote:
      return true;
    case TTDiffNone:
    case TTDiffBothDeleted:
    case TTDiffSyncedOnly:
      return false;
  }
  return false;
}

// Whether path is a skipped path or lies below one.
bool skipped(const std::set<std::string, std::less<>>& paths, std::string_view path) {
  if (paths.contains("/")) return true;
  for (;;) {
    if (paths.contains(path)) return true;
    const size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

}  // namespace

std::vector<std::string> localBacklog(const std::string& syncDir, const StateStore& store,
                                      HashCache* cache, const IgnoreFile* ignore) {
  const LocalScan scan = scanLocalTree(syncDir, cache, ignore);
  const std::set<std::string, std::less<>> skippedPaths(scan.Skipped.begin(), scan.Skipped.end());
  // The synced files not found here: deleted here, unless the scan could
  // not look or the user ignores them now.
  std::vector<std::string> gone;
  if (!store.stateLost()) {
    store.ForEachSynced([&](const std::string& path, const NodeState& node) {
      if (node.IsDir || scan.Files.contains(path) || skipped(skippedPaths, path)) return;
      if (ignore && ignore->ignores(path, false)) return;
      gone.push_back(path);
    });
  }
  const auto needsWork = [&](const std::string& path, std::optional<NodeState> local) {
    const std::optional<NodeState> synced = store.GetSyncedState(path);
    std::optional<NodeState> remote = store.GetRemoteState(path);
    if (!remote) remote = synced;  // nothing heard from the server since
    const auto entry = planPath(path, {.local = local, .remote = remote, .synced = synced});
    return entry && carriesWork(entry->Action);
  };
  std::vector<std::string> out;
  for (const auto& [path, hash] : scan.Files) {
    if (needsWork(path, NodeState{.Hash = hash})) out.push_back(path);
  }
  for (const std::string& path : gone) {
    if (needsWork(path, std::nullopt)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvel
