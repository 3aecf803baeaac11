/*
 * Decides, path by path, what a sync of three sorted views has to do and turns the decisions into
 * records. One private walk merges the views and asks computePathAction about each path whose
 * three hashes do not already agree; both public diff functions hand it a callback that collects
 * the results, packed or unpacked. Presence and hashes alone enter a decision, while the states
 * copied into an entry are whole. ToDiffEntry then reduces an entry to the fields its kind of
 * action uses, or to nothing when no transfer or deletion follows.
 */
#include "synccore/engine/threetree.h"

namespace quorvel {

ThreeTreeDiffAction computePathAction(bool hasLocal, bool hasRemote, bool hasSynced,
                                      const NodeState& local, const NodeState& remote,
                                      const NodeState& synced, SyncedBase base) {
  // Settled before the base is looked at, so every branch below may rely on at least one side
  // having the path.
  if (!hasLocal && !hasRemote) return hasSynced ? TTDiffBothDeleted : TTDiffNone;
  if (base == SyncedBase::Lost) {
    if (!hasLocal) return TTDiffDownload;
    if (!hasRemote) return TTDiffUpload;
    if (local.Hash != remote.Hash) return TTDiffKeepRemote;
    return hasSynced && synced.Hash == local.Hash ? TTDiffNone : TTDiffSyncedOnly;
  }

  if (!hasLocal) {  // only the server has it
    // Without a record the file is new on the server. With one, its absence here is a local
    // deletion, which is passed on only if the server still has the recorded content: remote "S"
    // against synced "S" deletes, remote "R" against synced "S" is a deletion meeting an edit and
    // becomes a conflict.
    if (!hasSynced) return TTDiffDownload;
    return remote.Hash == synced.Hash ? TTDiffDeleteRemote : TTDiffConflict;
  }
  if (!hasRemote) {  // only the disk has it
    if (!hasSynced) return TTDiffUpload;
    return local.Hash == synced.Hash ? TTDiffDeleteLocal : TTDiffConflict;
  }

  // Both sides have it.
  if (!hasSynced) return local.Hash == remote.Hash ? TTDiffSyncedOnly : TTDiffConflict;
  const bool localChanged = local.Hash != synced.Hash;
  const bool remoteChanged = remote.Hash != synced.Hash;
  if (!localChanged && !remoteChanged) return TTDiffNone;
  if (localChanged && !remoteChanged) return TTDiffUpload;
  // The two returns above leave only cases where the remote changed, so an unchanged local copy
  // means a plain download.
  if (!localChanged) return TTDiffDownload;
  // Both sides moved away from the record. If they arrived at the same content, as with "X", "X"
  // and synced "S", only the record has to catch up.
  return local.Hash == remote.Hash ? TTDiffSyncedOnly : TTDiffConflict;
}

std::optional<DiffEntry> ThreeTreeDiffEntry::ToDiffEntry() const {
  DiffEntry d;
  d.Path = Path;
  const std::string localHash = LocalState ? LocalState->Hash : std::string();
  const std::string remoteHash = RemoteState ? RemoteState->Hash : std::string();
  const int64_t remoteVersion = RemoteState ? RemoteState->Version : 0;
  switch (Action) {
    case TTDiffUpload:
      d.Action = DiffUpload;
      d.LocalHash = localHash;
      d.RemoteHash = remoteHash;
      d.Version = remoteVersion;
      return d;
    case TTDiffDownload:
      // LocalHash stays empty even when a local copy exists and is about to be replaced; a reader
      // of the record cannot take an empty hash here to mean that the file is absent.
      d.Action = DiffDownload;
      d.RemoteHash = remoteHash;
      d.Version = remoteVersion;
      return d;
    case TTDiffConflict:
    case TTDiffKeepRemote:
      d.Action = Action == TTDiffConflict ? DiffConflict : DiffKeepRemote;
      d.LocalHash = localHash;
      d.RemoteHash = remoteHash;
      d.Version = remoteVersion;
      return d;
    case TTDiffDeleteLocal:
      d.Action = DiffDeleteLocal;
      d.LocalHash = localHash;
      return d;
    case TTDiffDeleteRemote:
      d.Action = DiffDeleteRemote;
      d.Version = remoteVersion;
      return d;
    case TTDiffNone:
    case TTDiffBothDeleted:
    case TTDiffSyncedOnly:
      break;
  }
  return std::nullopt;
}

ThreeTreeDiffEntry PackedDiffEntry::entry() const {
  const auto unpack = [](const std::optional<PackedNode>& n) -> std::optional<NodeState> {
    if (!n) return std::nullopt;
    return n->node();
  };
  return ThreeTreeDiffEntry{.Action = Action,
                            .Path = Path,
                            .LocalState = unpack(LocalState),
                            .RemoteState = unpack(RemoteState)};
}

namespace {

// Calls fn(path, action, local, remote, synced, remoteFolder) for every path
// of the union of the views that needs something, in path order; a state is
// nullptr where its view has no entry, and remoteFolder is the remote
// entry's folder index (kNoFolder without one). The views are sorted by path, so one merged
// pass visits every path once, without building the union.
template <class Fn>
void forEachAction(const CycleView& localFiles, const CycleView& remoteFiles,
                   const CycleView& syncedFiles, SyncedBase base, Fn&& fn) {
  auto l = localFiles.begin(), r = remoteFiles.begin(), s = syncedFiles.begin();
  // Reused from path to path, so each may still hold the hash of an earlier path when its view
  // lacks the current one. That is why kAbsent is passed instead whenever the flag is false.
  NodeState local, remote, synced;  // only their hashes count
  static const NodeState kAbsent;
  while (l != localFiles.end() || r != remoteFiles.end() || s != syncedFiles.end()) {
    const std::string* path = nullptr;
    // Picks the smallest path among the heads of the three views. With heads "/b", "/a" and "/b"
    // it is "/a": only the remote flag is set, only the remote iterator moves on, and "/b" is
    // compared in the next round.
    for (auto [it, end] : {std::pair{l, localFiles.end()}, std::pair{r, remoteFiles.end()},
                           std::pair{s, syncedFiles.end()}}) {
      if (it != end && (!path || it->path < *path)) path = &it->path;
    }
    const bool hasLocal = l != localFiles.end() && l->path == *path;
    const bool hasRemote = r != remoteFiles.end() && r->path == *path;
    const bool hasSynced = s != syncedFiles.end() && s->path == *path;
    // A path the same on all three sides (the most of them) needs nothing.
    const bool unchanged = hasLocal && hasRemote && hasSynced && l->node.hash() == s->node.hash() &&
                           r->node.hash() == s->node.hash();
    if (!unchanged) {
      if (hasLocal) l->node.hash().read(local.Hash);
      if (hasRemote) r->node.hash().read(remote.Hash);
      if (hasSynced) s->node.hash().read(synced.Hash);
      const ThreeTreeDiffAction action =
          computePathAction(hasLocal, hasRemote, hasSynced, hasLocal ? local : kAbsent,
                            hasRemote ? remote : kAbsent, hasSynced ? synced : kAbsent, base);
      if (action != TTDiffNone) {
        // The path and the node pointers refer to entries inside the views, so a callback that
        // keeps them beyond the views' lifetime must copy them, as both callers do.
        fn(*path, action, hasLocal ? &l->node : nullptr, hasRemote ? &r->node : nullptr,
           hasSynced ? &s->node : nullptr, hasRemote ? r->folder : CycleView::kNoFolder);
      }
    }
    // Moves exactly the iterators that stood on this path. At least one flag is set in each round,
    // so the loop ends; a path held twice by one view would be visited twice, hence the need for
    // sealed views.
    if (hasLocal) ++l;
    if (hasRemote) ++r;
    if (hasSynced) ++s;
  }
}

}  // namespace

std::vector<PackedDiffEntry> ComputePackedDiff(const CycleView& localFiles,
                                               const CycleView& remoteFiles,
                                               const CycleView& syncedFiles, SyncedBase base) {
  // Counted first: a vector grown entry by entry holds up to twice the room.
  size_t count = 0;
  forEachAction(localFiles, remoteFiles, syncedFiles, base, [&](auto&&...) { ++count; });
  std::vector<PackedDiffEntry> out;
  out.reserve(count);
  const auto copy = [](const PackedNode* n) -> std::optional<PackedNode> {
    if (!n) return std::nullopt;
    return *n;
  };
  // The same inputs give the same calls as in the counting pass, so the pushes fit the reserved
  // room and never reallocate.
  forEachAction(localFiles, remoteFiles, syncedFiles, base,
                [&](const std::string& path, ThreeTreeDiffAction action, const PackedNode* l,
                    const PackedNode* r, const PackedNode*, uint32_t remoteFolder) {
                  out.push_back({.Action = action,
                                 .Path = path,
                                 .LocalState = copy(l),
                                 .RemoteState = copy(r),
                                 .RemoteFolder = remoteFolder});
                });
  return out;
}

std::vector<ThreeTreeDiffEntry> ComputeThreeTreeDiff(const CycleView& localFiles,
                                                     const CycleView& remoteFiles,
                                                     const CycleView& syncedFiles,
                                                     SyncedBase base) {
  std::vector<ThreeTreeDiffEntry> out;
  forEachAction(localFiles, remoteFiles, syncedFiles, base,
                [&](const std::string& path, ThreeTreeDiffAction action, const PackedNode* l,
                    const PackedNode* r, const PackedNode* s, uint32_t) {
                  ThreeTreeDiffEntry e{.Action = action, .Path = path};
                  if (l) e.LocalState = l->node();
                  if (r) e.RemoteState = r->node();
                  if (s) e.SyncedState = s->node();
                  out.push_back(std::move(e));
                });
  return out;
}

}  // namespace quorvel
