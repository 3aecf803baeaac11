// What a set's plan came to: each outcome recorded with one state call, and
// the work of each path judged: done with, tried again after a wait, or
// taken up again for a change that came meanwhile.
#include <map>

#include "base/ignore_rules.h"
#include "base/syncpath.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/local/diff.h"
#include "synccore/local/ignore_file.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// The log line of a failed transfer, by what it was for: an upload that
// ends a conflict (copyKept) is the conflict's.
void logFailure(const ThreeTreeDiffEntry& entry, bool fromLocal, bool copyKept, const Error& err) {
  const std::string& path = entry.Path;
  switch (entry.Action) {
    case TTDiffUpload:
      if (!copyKept) {
        log::printf("Upload error for {}: {}", path, err);
      } else if (fromLocal) {
        log::printf("Conflict handling error for {}: {}", path, err);
      } else {
        log::printf("Conflict handling error: {}", err);
      }
      return;
    case TTDiffDownload:
      log::printf("Download error: {}", err);
      return;
    case TTDiffConflict:
      if (!entry.LocalState) {
        log::printf("Download error for conflict resolution {}: {}", path, err);
      } else if (!entry.RemoteState) {
        log::printf("Upload error for conflict resolution {}: {}", path, err);
      } else if (fromLocal) {
        log::printf("Conflict handling error for {}: {}", path, err);
      } else {
        log::printf("Conflict handling error: {}", err);
      }
      return;
    case TTDiffKeepRemote:
      log::printf("Conflict handling error for {}: {}", path, err);
      return;
    case TTDiffDeleteRemote:
      log::printf("Remote delete failed for {}: {}", path, err);
      return;
    case TTDiffDeleteLocal:
      log::printf("Error syncing {}: {}", path, err);
      return;
    case TTDiffNone:
    case TTDiffBothDeleted:
    case TTDiffSyncedOnly:
      return;
  }
}

}  // namespace

void EngineLoop::Impl::applySet(uint64_t id, PlanOutcome outcome, bool partial) {
  takePlaced();
  const auto found = sets.find(id);
  if (found == sets.end()) return;
  ChangeSet& set = found->second;
  noteActivity(id, set.plan, outcome.entries);
  // An entry run more than once (a batch that fell back) counts as done
  // when any run of it was; one whose path has left the set was judged.
  std::map<uint32_t, EntryOutcome*> last;
  for (EntryOutcome& o : outcome.entries) {
    EntryOutcome*& kept = last[o.entry];
    if (!kept || kept->status != EntryOutcome::Status::Done) kept = &o;
  }
  for (const auto& [index, o] : last) {
    const PackedDiffEntry& entry = set.plan.entries[index];
    const std::string& path = entry.Path;
    const auto it = work.find(path);
    if (it == work.end() || it->second.set != id) continue;
    PathWork& w = it->second;
    if (o->copyKept && o->status != EntryOutcome::Status::Done) {
      // The conflict's copy is made: a retry, or a fresh comparison, only
      // uploads.
      recordServerCopy(p.store, entry.entry());
      dirty = true;
      w.copyKept = true;
    }
    switch (o->status) {
      case EntryOutcome::Status::Done:
        recordOutcome(p.store, entry.entry(), o->version);
        dirty = true;
        // A file in sync makes its directory one known on both sides.
        if (p.knownDirs && !isDeletion(entry.Action) && pathDir(path) != "/") {
          p.knownDirs->add(pathDir(path));
        }
        p.status.clearPathError(path);
        if (path == childSyncPath("/", kIgnoreFileName)) refreshIgnore();
        // The executor leaves this line to live handling (Caller::Live).
        if (entry.Action == TTDiffDeleteRemote && !set.plan.moves.pairedDeletions.contains(index)) {
          log::printf("Remote deleted: {}", path);
        }
        if (w.failures > 0) errorShown = false;
        w.failures = 0;
        w.copyKept = false;
        release(path, true);
        break;
      case EntryOutcome::Status::RemoteChanged:
        // The server's file changed since the comparison: a fresh one
        // decides, keeping both versions where both changed.
        p.status.setPathError(path, Error("remote changed meanwhile", Errc::remote_changed));
        wantCycle("remote changed meanwhile: " + path, false);
        release(path, true);
        break;
      case EntryOutcome::Status::Failed:
        failed(path, w, entry, *o->error);
        break;
    }
  }
  if (partial) return;
  // Entries that never started (the stop signal) leave their work as it
  // was: the next start finds it.
  for (const std::string& path : set.paths) {
    const auto it = work.find(path);
    if (it != work.end() && it->second.set == id) release(path, false);
  }
  sets.erase(found);
  startWaitingSets();
}

void EngineLoop::Impl::failed(const std::string& path, PathWork& w, const PackedDiffEntry& entry,
                              const Error& err) {
  if (err.is(Errc::stopped) || p.stop.load()) {
    release(path, false);  // the next start finds it
    return;
  }
  if (err.is(Errc::moved_meanwhile)) {
    // A directory on the way moved since the plan: the path is a new
    // change, decided as it stands now.
    log::info("moved meanwhile", {{"module", "sync"}, {"path", path}});
    w.local = true;
    release(path, false);
    return;
  }
  p.status.setPathError(path, err);
  ++w.failures;
  const bool permanent = isPermanentFailure(err);
  if (permanent || w.failures == p.retry.quickTries + 1)
    logFailure(entry.entry(), w.fromLocal, w.copyKept, err);
  if (permanent || w.failures > p.retry.quickTries) {
    // Past the quick tries the failure is the user's to see, for as long
    // as it lasts.
    p.status.setError(err);
    errorShown = true;
  }
  if (permanent) {
    release(path, true);
    return;
  }
  if (w.local || w.noteSeq != w.takenSeq) {
    // A newer change came in meanwhile: it replaces the failed work.
    w.failures = 0;
    release(path, false);
    return;
  }
  const auto wait = retryDelay(p.retry, w.failures);
  logRetry(p.retry, w.failures, wait, err, path);
  w.set = 0;
  --pathsInSets;
  w.retryAt = p.clock.steadyNow() + wait;
  timers.emplace(*w.retryAt, path);
}

void EngineLoop::Impl::release(const std::string& path, bool settled) {
  const auto it = work.find(path);
  if (it == work.end()) return;
  PathWork& w = it->second;
  if (w.set != 0) {
    w.set = 0;
    --pathsInSets;
  }
  if (settled) {
    // The notification the set decided on is dealt with; a newer one is not.
    if (w.noteSeq == w.takenSeq) w.remote.reset();
  } else {
    // Not carried out: the work the set took waits again.
    w.local = w.local || w.takenLocal;
    w.written = w.written || w.takenWritten;
  }
  w.takenLocal = w.takenWritten = w.takenReported = false;
  if (!w.local && !w.remote && !w.retryAt) {
    if (settled) backlog.erase(path);  // its own work settled it
    work.erase(it);
  } else if (!p.stop.load()) {
    markReady(path);
  }
}

void EngineLoop::Impl::takePlaced() {
  for (PlacedFile& f : p.executor.takePlaced()) {
    // Known to the next scan, and to events that tell more than the rename
    // (such as a listing of a directory the watcher had not seen), as long
    // as the file's stamp shows no write since.
    if (p.hashes) p.hashes->Put(f.path, f.stamp, f.hash.str());
    // The path is the key only: the record's own copy is left empty.
    std::string path = std::move(f.path);
    placedByUs.insert_or_assign(std::move(path), std::move(f));
  }
}

}  // namespace quorvel
