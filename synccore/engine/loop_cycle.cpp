// The sync cycle as the loop runs it: the folders and the listing on a
// worker, the decision and every state write on the loop, the plan on a
// worker again, its outcomes and the save on the loop.
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

std::string kindOf(const CycleRun& run) {
  return run.initial ? "Initial" : "Catch-up";
}

// The cycle's failure as its plain line and, for `quorvel logs --level
// warn`, a WARN record beside it.
void logCycleError(const CycleRun& run, const Error& err) {
  log::printf("{} sync error: {}", kindOf(run), err);
  log::warn("sync cycle failed",
            {{"module", "sync"}, {"cycle", run.initial ? "initial" : "catch-up"}, {"error", err}});
}

// Whether a cycle's listing of a path tells what the notification did, or
// something newer: a listing can be older than a notification taken in
// before the cycle began (the folder trees loaded at start).
bool listingTellsNote(const RemoteNote& note, const std::optional<NodeState>& listed) {
  if (note.deleted) {
    // Still listed as the version deleted (or as some version, when the
    // notification did not say which): older than the deletion.
    if (!listed) return true;
    return !note.hash.empty() && (listed->Hash != note.hash || listed->Version != note.version);
  }
  return listed && (listed->Version > note.version ||
                    (listed->Version == note.version && listed->Hash == note.hash));
}

}  // namespace

void EngineLoop::Impl::startCycle() {
  const WantedCycle wanted = *cycle;
  cycle.reset();
  running = CycleRun{.initial = wanted.initial};
  {
    std::lock_guard lock(mu);
    running->askedBefore = catchUpsAsked;
    ++cyclesBegun;
    deferChanges = true;
  }
  for (const auto& [path, w] : work) {
    if (w.remote) running->notesBefore.emplace_back(path, w.noteSeq);
  }
  if (!wanted.initial) log::printf("Catch-up sync: {}", wanted.reason);
  busy = true;
  p.status.setStatus(StatusSyncing);
  // Files placed before are judged by now or read as any other.
  placedByUs.clear();
  const bool reload = !wanted.initial;
  submit([this, reload] {
    WorkDone done{.kind = WorkDone::Listed, .set = kCycleSet};
    if (auto folders = p.folders(reload); !folders) {
      done.listing = fail(std::move(folders).error());
    } else {
      done.listing = p.cycle.list(folders->ids, std::move(folders->listed));
    }
    return done;
  });
}

void EngineLoop::Impl::cycleListed(Result<CycleListing> listing) {
  if (!running) return;
  if (!listing || p.stop.load()) {
    running->failure = "sync cycle stopped";
    if (!listing && !listing.error().is(Errc::stopped)) {
      p.status.setError(listing.error());
      running->failure = listing.error().message();
      errorShown = true;
      logCycleError(*running, listing.error());
      countBacklog();
    }
    endCycle();
    return;
  }
  std::erase_if(running->notesBefore, [&](const auto& note) {
    const auto it = work.find(note.first);
    return it == work.end() || it->second.noteSeq != note.second || !it->second.remote ||
           !listingTellsNote(*it->second.remote, listing->input.remote.get(note.first));
  });
  running->work = p.cycle.plan(std::move(*listing));
  dirty = true;
  std::vector<DiffEntry> actions = std::exchange(running->work->plan.actions, {});
  submit([this, actions = std::move(actions)]() mutable {
    const OutcomeSink sink = sinkFor(kCycleSet);
    return WorkDone{.kind = WorkDone::Carried,
                    .set = kCycleSet,
                    .outcome = p.executor.runPlan(std::move(actions), {.sink = &sink})};
  });
}

void EngineLoop::Impl::cycleCarried(PlanOutcome outcome, bool partial) {
  if (!running || !running->work) return;
  takePlaced();
  noteActivity(kCycleSet, running->work->plan, outcome.entries);
  p.cycle.record(*running->work, outcome.entries);
  dirty = true;
  if (partial) return;
  // The cycle rewrites the snapshot itself when one is due.
  if (!p.store.SnapshotDue()) cycleUnsaved = true;
  auto report = p.cycle.finish(std::move(*running->work));
  running->work.reset();
  // The cycle compared everything: what it left undone is its error, and
  // counted again when it failed.
  backlog.clear();
  ++cyclesEnded;
  p.status.setWork(pendingCount(), pathsInSets);  // before the status says idle
  if (!report) countBacklog();
  // A notification older than the listing must not undo what the cycle
  // did with the listing (fetch an older version over the one it fetched).
  for (const auto& [path, seq] : running->notesBefore) {
    const auto it = work.find(path);
    if (it == work.end() || it->second.noteSeq != seq) continue;
    it->second.remote.reset();
    it->second.takenSeq = seq;
  }
  const auto failed = [&](const Error& err) {
    p.status.setError(err);
    running->failure = err.message();
    errorShown = true;
    logCycleError(*running, err);
  };
  if (!report) {
    failed(report.error());
  } else {
    p.status.setHeldDeletions(report->deletionsHeld ? report->deletions.localDeletions +
                                                          report->deletions.remoteDeletions
                                                    : 0);
    if (report->deletionsHeld) {
      // Everything else of the cycle is done and saved; the error status
      // tells the user that something waits for them.
      failed(Error(report->heldReason));
    } else {
      errorShown = false;
      if (work.empty()) p.status.setStatus(StatusIdle);
    }
    // The server refused writes whose file changed meanwhile: a fresh
    // comparison turns them into conflicts.
    if (!report->remoteChanged.empty()) {
      post({.kind = Inbound::CatchUp, .text = "remote changed meanwhile"});
    }
  }
  endCycle();
}

void EngineLoop::Impl::endCycle() {
  {
    std::lock_guard lock(mu);
    cyclesInARow = catchUpsAsked != running->askedBefore ? cyclesInARow + 1 : 0;
    ++cyclesDone;
    lastCycleFailure = running->failure;
    deferChanges = false;
  }
  running.reset();
  cv.notify_all();
  for (Inbound in; deferred.pop(in);) absorb(in);
  // Paths that waited during the cycle are judged again; the cycle settled
  // most of them, and a retry that waits keeps its time.
  for (auto& [path, w] : work) {
    if (!w.retryAt && w.set == 0) markReady(path);
  }
  // The cycle may have brought a new ignore file.
  refreshIgnore();
}

}  // namespace quorvel
