// Sets of changes: the ready paths taken together, looked at by a worker,
// decided as one by the planner (the rule of a sync cycle, moves and the
// mass-deletion guard included) and handed to the executor as one plan,
// with the cycle's batching.
#include <algorithm>

#include "base/ignore_rules.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/engine/observe.h"
#include "synccore/local/diff.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Sets looked at or carried out at once: a large transfer in one leaves
// room for the changes that come meanwhile.
constexpr size_t kSetsInFlight = 3;
// The most paths one set takes; the rest wait for the next.
constexpr size_t kMaxSetPaths = 20000;
// The content one set reads before it decides; larger files are read by a
// set of their own.
constexpr int64_t kSetReadBudget = 64 << 20;
// A single small file goes alone, as a single upload (with its text
// delta) or download; more go in batches.
constexpr size_t kMinLiveBatch = 2;

void logConflict(const ThreeTreeDiffEntry& entry, bool fromLocal) {
  if (!entry.LocalState) {
    log::printf("Conflict: local deleted but remote edited {}", entry.Path);
  } else if (!entry.RemoteState) {
    log::printf("Conflict: remote deleted but local edited {}", entry.Path);
  } else if (fromLocal) {
    log::printf("Conflict detected for {} (local and remote both changed)", entry.Path);
  } else {
    log::printf("Conflict detected for {} (remote changed while local edited)", entry.Path);
  }
}

}  // namespace

bool EngineLoop::Impl::canDispatch() const {
  return !paused && !p.stop.load() && !running && !cycleDue() && sets.size() < kSetsInFlight;
}

std::optional<SteadyTime> EngineLoop::Impl::gatheredAt() const {
  if (ready.empty() || !readySince || !canDispatch()) return std::nullopt;
  SteadyTime at = *readySince;
  // While sets are under way, changes gather for a while: the set that
  // takes them batches them.
  if (!sets.empty()) at = std::max(at, *readySince + p.busyGather);
  // Notifications come one by one; a move on another device is a new name
  // and then the old one gone, which should be decided together.
  if (lastNote) at = std::max(at, std::min(*lastNote + p.noteGather, *readySince + p.busyGather));
  return at;
}

bool EngineLoop::Impl::dispatchSets() {
  if (ready.empty() || !canDispatch()) return false;
  if (const auto at = gatheredAt(); at && *at > std::chrono::steady_clock::now()) return false;
  std::vector<std::string> paths;
  while (!ready.empty() && paths.size() < kMaxSetPaths) {
    std::string path = std::move(ready.front());
    ready.pop_front();
    const auto it = work.find(path);
    if (it == work.end()) continue;
    it->second.queued = false;
    if (it->second.set == 0) paths.push_back(std::move(path));
  }
  readySince = ready.empty() ? std::nullopt : std::optional(std::chrono::steady_clock::now());
  if (!paths.empty()) formSet(std::move(paths), kSetReadBudget);
  return true;
}

void EngineLoop::Impl::formSet(std::vector<std::string> paths, int64_t readBudget) {
  const uint64_t id = nextSet++;
  ChangeSet& set = sets[id];
  std::vector<ObserveRequest> requests;
  const auto take = [&](const std::string& path, bool implied) {
    PathWork& w = work[path];
    w.set = id;
    w.takenLocal = std::exchange(w.local, false) || implied;
    w.takenWritten = std::exchange(w.written, false);
    w.takenReported = w.takenLocal && !implied;
    w.takenSeq = w.noteSeq;
    ObserveRequest request{.path = path};
    if (const auto placed = placedByUs.find(path); placed != placedByUs.end()) {
      if (w.takenLocal && !w.takenWritten) request.placed = placed->second;
      if (w.takenLocal) placedByUs.erase(placed);
    }
    requests.push_back(std::move(request));
    set.paths.push_back(path);
    ++pathsInSets;
  };
  for (std::string& path : paths) {
    PathWork& w = work.at(path);
    if (w.set == id) continue;  // taken already, below a directory of the set
    const std::optional<NodeState> synced = p.store.GetSyncedState(path);
    // The server tells every channel of the user, this one included: a
    // notification of the content last synced (this side's own upload
    // coming back), or of a deletion of a path this side no longer knows,
    // needs nothing, not even a look at the disk.
    if (!w.local && w.failures == 0 && w.remote) {
      const bool echo = !w.remote->deleted && synced && synced->Hash == w.remote->hash;
      const bool forgotten = w.remote->deleted && !synced && !p.store.GetRemoteState(path) &&
                             !p.store.UnconfirmedUpload(path);
      if (echo || forgotten) {
        work.erase(path);
        continue;
      }
    }
    const bool reported = w.local;
    take(path, false);
    // A directory removed or moved away takes its synced files with it, and
    // the watcher reports only the directory: they are gone too (or moved,
    // which the set tells).
    if (reported && !synced) {
      for (const std::string& below : p.store.SyncedPathsBelow(path)) {
        PathWork& b = work[below];
        if (b.set == id) continue;
        if (b.set != 0) {
          b.local = true;  // judged again once its own set is done
          continue;
        }
        take(below, true);
      }
    }
  }
  if (set.paths.empty()) {
    sets.erase(id);
    return;
  }
  submit([this, id, requests = std::move(requests), readBudget] {
    return WorkDone{.kind = WorkDone::Observed,
                    .set = id,
                    .observations = observePaths(p.syncDir, requests, p.hashes, readBudget)};
  });
}

void EngineLoop::Impl::decideSet(uint64_t id, std::vector<Observation> observations) {
  const auto found = sets.find(id);
  if (found == sets.end()) return;
  ChangeSet& set = found->second;
  CycleInput input{.stateLost = p.store.stateLost(), .syncedTotal = p.store.SyncedCount()};
  std::vector<std::string> deferred;
  std::set<std::string> directories;
  std::vector<std::string> newDirs;
  std::set<uint64_t> linkedChanged;  // inodes of changed files with other names
  for (Observation& o : observations) {
    const std::string& path = o.path;
    PathWork& w = work.at(path);
    if (o.deferred) {
      deferred.push_back(path);
      continue;
    }
    if (o.error || o.notSynced) {
      // Left alone, as the scan leaves it: a file synced under its name is
      // not taken for deleted.
      if (o.error) log::debug("path not readable", {{"module", "sync"}, {"path", path}});
      release(path, true);
      continue;
    }
    const std::optional<NodeState>& local = o.file;
    if (local && o.linkedInode) {
      std::optional<NodeState> before = p.store.GetLocalState(path);
      if (!before) before = p.store.GetSyncedState(path);
      if (before && before->Hash != local->Hash) linkedChanged.insert(*o.linkedInode);
    }
    if (local) {
      p.store.SetLocalState(path, *local);
    } else {
      p.store.DeleteLocalState(path);
    }
    std::optional<NodeState> synced = p.store.GetSyncedState(path);
    std::optional<NodeState> remote;
    if (w.remote && w.takenSeq == w.noteSeq) {
      if (w.remote->deleted) {
        p.store.DeleteRemoteState(path);
      } else {
        remote = NodeState{.Hash = w.remote->hash, .Version = w.remote->version};
        p.store.SetRemoteState(path, *remote);
      }
    } else {
      // Without news from the server its file is the one last known there,
      // or the synced one.
      remote = p.store.GetRemoteState(path);
      if (!remote) remote = synced;
    }
    // An upload whose answer never came, which the server holds now: synced.
    if (!synced && remote) {
      if (auto sent = p.store.UnconfirmedUpload(path); sent && *sent == remote->Hash) {
        log::printf("Upload of {} reached the server unanswered; recording it as synced", path);
        p.store.MarkSynced(path, *remote);
        synced = remote;
        dirty = true;
      }
    }
    if (!local && !o.directory && w.takenReported) log::printf("Local delete detected: {}", path);
    // An upload whose answer never came may have reached the server: the
    // cycle finds out from the listing and carries the deletion if it did.
    if (!local && !o.directory && !synced && p.store.UnconfirmedUpload(path)) {
      wantCycle("removed before its upload was answered: " + path, false);
    }
    if (o.directory) {
      directories.insert(path);
      // A directory the user made: its folder goes to the server too, so
      // that the other devices make it when they next compare.
      // (A directory with synced files has its folder already.)
      if (w.takenReported && p.knownDirs && !p.knownDirs->contains(path) &&
          !p.store.HasSyncedFilesBelow(path)) {
        newDirs.push_back(path);
      }
    }
    w.fromLocal = w.takenLocal || !w.remote;
    // A path that needs nothing by itself (most often a file this engine
    // just placed, reported back) is no part of any move either: only the
    // others are decided together.
    if (!planPath(path, {.local = local, .remote = remote, .synced = synced})) continue;
    if (local) input.local.append(path, PackedNode(*local));
    if (remote) input.remote.append(path, PackedNode(*remote));
    if (synced) input.synced.append(path, PackedNode(*synced));
  }
  recheckLinks(id, linkedChanged);
  for (CycleView* view : {&input.local, &input.remote, &input.synced}) view->seal();
  if (!newDirs.empty()) {
    submit([this, dirs = std::move(newDirs)] {
      WorkDone done{.kind = WorkDone::Folders};
      for (const std::string& dir : dirs) {
        if (auto id = p.resolver.ResolveDirectory(dir)) {
          done.dirs.push_back(dir);
        } else {
          log::debug("folder not made", {{"module", "sync"}, {"path", dir}, {"error", id.error()}});
        }
      }
      return done;
    });
  }

  set.plan = planCycleEntries(input);
  CyclePlan& plan = set.plan;
  if (!plan.entries.empty()) busy = true;
  if (plan.deletionsHeld) {
    logHeldDeletions(plan.deletions);
    p.status.setHeldDeletions(plan.deletions.localDeletions + plan.deletions.remoteDeletions);
    p.status.setError(Error(plan.heldReason));
    errorShown = true;
  }
  std::vector<DiffEntry> actions;
  std::set<std::string> carried;
  for (DiffEntry& action : planActions(plan.entries, {}, plan.moves)) {
    const PackedDiffEntry& entry = plan.entries[action.Entry];
    if (directories.contains(entry.Path) && entry.Action == TTDiffDownload) {
      // A file from the server where a directory stands here: the cycle
      // moves the file aside, on both sides.
      wantCycle("file and folder at the same path: " + entry.Path, false);
      continue;
    }
    const PathWork& w = work.at(entry.Path);
    if (entry.Action != TTDiffDownload && entry.LocalState && w.takenReported) {
      log::printf("Local change detected: {}", entry.Path);
    }
    if (entry.Action == TTDiffConflict) logConflict(entry.entry(), w.fromLocal);
    carried.insert(entry.Path);
    actions.push_back(std::move(action));
  }
  for (const PackedDiffEntry& entry : plan.entries) {
    if (entry.Action == TTDiffSyncedOnly || entry.Action == TTDiffBothDeleted) {
      recordOutcome(p.store, entry.entry());
      dirty = true;
    }
  }
  // What needs no transfer is done with now.
  const std::set<std::string> later(deferred.begin(), deferred.end());
  for (const std::string& path : set.paths) {
    const auto it = work.find(path);
    if (it != work.end() && it->second.set == id && !carried.contains(path) &&
        !later.contains(path)) {
      release(path, true);
    }
  }
  for (const std::string& path : deferred) {
    // Read by a set of its own; the rest of this one goes on meanwhile.
    PathWork& w = work.at(path);
    w.local = w.local || w.takenLocal;
    w.written = w.written || w.takenWritten;
    w.set = 0;
    --pathsInSets;
    formSet({path}, 0);
  }
  if (actions.empty()) {
    sets.erase(id);
    return;
  }
  noteUploadIntents(p.store, actions);
  dirty = true;
  p.status.setStatus(StatusSyncing);
  for (const DiffEntry& d : actions) {
    if (d.Action == DiffDownload) set.fetching.insert(d.RemoteHash);
  }
  set.waiting = std::move(actions);
  startWaitingSets();
}

void EngineLoop::Impl::recheckLinks(uint64_t id, const std::set<uint64_t>& inodes) {
  if (inodes.empty() || !p.hashes) return;
  for (const std::string& path : p.hashes->PathsWithInodes(inodes)) {
    const auto it = work.find(path);
    if (it != work.end() && it->second.set == id) continue;  // looked at with this set
    if (!p.store.GetSyncedState(path) && !p.store.GetLocalState(path)) continue;
    if (shouldIgnoreFile(lastPathElement(path)) || ignore.ignores(path, false)) continue;
    // As if the watcher had reported it: looked at again, with its content.
    PathWork& w = work[path];
    w.local = true;
    w.written = true;
    markReady(path);
  }
}

void EngineLoop::Impl::startWaitingSets() {
  for (auto& [id, set] : sets) {
    if (!set.waiting) continue;
    // A file this plan deletes here may be the copy another set's download
    // takes its content from (the halves of a move made elsewhere, decided
    // in two sets): the deletion waits for that set, whether it runs or
    // waits itself. A set waits only for older ones among those waiting, so
    // the oldest waiting set always has only running sets to wait for.
    std::set<std::string> deleting;
    for (const DiffEntry& d : *set.waiting) {
      if (d.Action != DiffDeleteLocal) continue;
      const PackedDiffEntry& entry = set.plan.entries[d.Entry];
      if (entry.LocalState) deleting.insert(entry.LocalState->hash().str());
    }
    const bool blocked = std::any_of(sets.begin(), sets.end(), [&](const auto& other) {
      if (other.first == id || (other.second.waiting && other.first > id)) return false;
      return std::any_of(deleting.begin(), deleting.end(),
                         [&](const std::string& h) { return other.second.fetching.contains(h); });
    });
    if (blocked) continue;
    submit([this, id, actions = *std::exchange(set.waiting, std::nullopt)]() mutable {
      const OutcomeSink sink = sinkFor(id);
      return WorkDone{.kind = WorkDone::Carried,
                      .set = id,
                      .outcome = p.executor.runPlan(std::move(actions), {.logFailures = false,
                                                                         .minBatch = kMinLiveBatch,
                                                                         .batchUnknownSizes = true,
                                                                         .sink = &sink,
                                                                         .copiesFromSynced = true,
                                                                         .caller = Caller::Live})};
    });
  }
}

}  // namespace quorvel
