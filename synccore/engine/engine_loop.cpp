// The engine loop's machinery: its thread, the events handed to it, retry
// timers and sync cycles.
#include "synccore/engine/engine_loop.h"

#include <algorithm>

#include "base/json.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// While a retry waits, the loop looks at the clock at least this often, so
// that a clock that is not the system's (tests) is followed too.
constexpr std::chrono::milliseconds kTimerPoll{200};

// A catch-up asked for while the previous one ran follows it at once; from
// the second in a row on, it waits 1, 2, 4 ... seconds, at most a minute. A
// server that refuses every write (each refusal asks for a catch-up) would
// otherwise keep the engine cycling without a pause.
std::chrono::seconds backToBackWait(int inARow) {
  if (inARow < 2) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(1LL << std::min(inARow - 2, 6)), kMaxCatchUpWait);
}

}  // namespace

EngineLoop::Impl::Impl(LoopParts parts)
    : p(std::move(parts)), pool(p.workers), ignore(loadSyncRules(p.syncDir)), activity(p.syncDir) {
  ignore.logProblems();
}

EngineLoop::EngineLoop(LoopParts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}

EngineLoop::~EngineLoop() {
  stop();
}

void EngineLoop::localChanged(const std::string& absPath, ChangeKind kind) {
  impl_->post({.kind = Inbound::Local, .text = absPath, .nameOnly = kind == ChangeKind::NameOnly});
}

void EngineLoop::localChangedMany(std::vector<std::pair<std::string, ChangeKind>> changes) {
  Impl& m = *impl_;
  bool wakes;
  {
    std::lock_guard lock(m.mu);
    wakes = !m.deferChanges;
    for (auto& [path, kind] : changes) {
      Inbound in{.kind = Inbound::Local,
                 .text = std::move(path),
                 .nameOnly = kind == ChangeKind::NameOnly};
      m.inbox.push(in);
    }
  }
  if (wakes) m.cv.notify_all();
}

void EngineLoop::notified(const WSMessage& msg) {
  if (msg.Type != "file_changed") return;
  FileChangedEvent event;
  if (!msg.Event.is_object() || !fromJson(msg.Event, event)) return;
  impl_->post(
      {.kind = Inbound::Remote, .event = std::make_unique<FileChangedEvent>(std::move(event))});
}

void EngineLoop::requestCatchUp(const std::string& reason) {
  impl_->post({.kind = Inbound::CatchUp, .text = reason});
}

uint64_t EngineLoop::askForCycle(const std::string& reason) {
  uint64_t ticket;
  {
    std::lock_guard lock(impl_->mu);
    ticket = impl_->cyclesBegun;
  }
  requestCatchUp(reason);
  return ticket;
}

std::optional<std::string> EngineLoop::awaitCycle(uint64_t ticket,
                                                  const std::atomic<bool>& cancelled) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  // One cycle runs at a time, so the cycle begun as number ticket + 1 is
  // also the one that ends as that number.
  m.cv.wait(lock, [&] {
    return m.cyclesDone > ticket || m.stopping || m.p.stop.load() || cancelled.load();
  });
  if (m.cyclesDone <= ticket) return std::nullopt;
  return m.lastCycleFailure;
}

void EngineLoop::setPaused(bool paused) {
  impl_->post({.kind = paused ? Inbound::Pause : Inbound::Resume});
}

void EngineLoop::rulesChanged() {
  impl_->post({.kind = Inbound::RulesChanged});
}

void EngineLoop::start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->threadMain(); });
}

void EngineLoop::runFirstCycle() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.pausedNow) {
      Inbound in{.kind = Inbound::CatchUp, .text = "first sync after a pause"};
      m.inbox.push(in);
      ++m.catchUpsAsked;
      ++m.urgent;
      return;
    }
  }
  if (!m.thread.joinable()) {
    m.post({.kind = Inbound::FirstCycle});
    runUntilIdle();
    return;
  }
  std::unique_lock lock(m.mu);
  const uint64_t target = m.cyclesDone + 1;
  Inbound first{.kind = Inbound::FirstCycle};
  m.inbox.push(first);
  ++m.urgent;
  m.cv.notify_all();
  m.cv.wait(lock, [&] { return m.cyclesDone >= target || m.stopping || m.p.stop.load(); });
}

void EngineLoop::wake() {
  { std::lock_guard lock(impl_->mu); }
  impl_->cv.notify_all();
}

void EngineLoop::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  m.cv.notify_all();
  if (m.thread.joinable()) m.thread.join();
  m.pool.stop();
}

void EngineLoop::runUntilIdle() {
  while (impl_->step()) {
  }
}

void EngineLoop::Impl::post(Inbound in) {
  bool wakes;
  {
    std::lock_guard lock(mu);
    if (in.kind == Inbound::CatchUp) ++catchUpsAsked;
    if (in.kind == Inbound::Pause || in.kind == Inbound::Resume) {
      pausedNow = in.kind == Inbound::Pause;
    }
    const bool change = in.kind == Inbound::Local || in.kind == Inbound::Remote;
    if (!change) ++urgent;
    wakes = !change || !deferChanges;
    inbox.push(in);
  }
  if (wakes) cv.notify_all();
}

void EngineLoop::Impl::threadMain() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    if (step()) continue;
    std::unique_lock lock(mu);
    // While a cycle runs, changes wait in the inbox without waking the
    // loop, which takes them with the next result that does.
    const auto woken = [this] {
      return stopping || urgent > 0 || (!deferChanges && !inbox.empty());
    };
    if (const auto wait = nextWake()) {
      cv.wait_for(lock, *wait, woken);
    } else {
      cv.wait(lock, woken);
    }
  }
  // The transfers under way end (the stop signal cuts them short); what
  // they did is recorded for the save that follows.
  pool.stop();
  LoopInbox rest;
  {
    std::lock_guard lock(mu);
    std::swap(rest, inbox);
  }
  for (Inbound in; rest.pop(in);) {
    if (in.kind == Inbound::Done && in.done->kind == WorkDone::Carried) {
      if (in.done->set == kCycleSet) {
        cycleCarried(std::move(in.done->outcome), in.done->partial);
      } else {
        applySet(in.done->set, std::move(in.done->outcome), in.done->partial);
      }
    }
  }
}

bool EngineLoop::Impl::step() {
  LoopInbox events;
  {
    std::lock_guard lock(mu);
    std::swap(events, inbox);
    urgent = 0;
  }
  bool did = !events.empty();
  for (Inbound in; events.pop(in);) {
    // While a cycle runs, changes wait packed as they came: the cycle
    // compares every path, and the work of each would be held beside its
    // plan. They are taken in once it ends.
    if (running && (in.kind == Inbound::Local || in.kind == Inbound::Remote)) {
      deferred.push(in);
    } else {
      absorb(in);
    }
  }
  if (p.stop.load()) return false;
  did = fireTimers() || did;
  if (running) {
    // The cycle compares every path: the changes wait for its end.
  } else if (cycleDue()) {
    // The cycle waits for the sets under way; meanwhile no new one starts,
    // as the cycle will look at every path anyway.
    if (sets.empty()) {
      startCycle();
      did = true;
    }
  } else {
    did = dispatchSets() || did;
  }
  p.status.setWork(pendingCount(), pathsInSets);
  if (!did) quiet();
  return did;
}

void EngineLoop::Impl::absorb(Inbound& in) {
  switch (in.kind) {
    case Inbound::Local:
      absorbLocal(in.text, in.nameOnly);
      break;
    case Inbound::Remote:
      absorbRemote(*in.event);
      break;
    case Inbound::CatchUp:
      wantCycle(in.text, false);
      break;
    case Inbound::FirstCycle:
      wantCycle("", true);
      break;
    case Inbound::Done: {
      WorkDone& done = *in.done;
      switch (done.kind) {
        case WorkDone::Observed:
          decideSet(done.set, std::move(done.observations));
          break;
        case WorkDone::Carried:
          if (done.set == kCycleSet) {
            cycleCarried(std::move(done.outcome), done.partial);
          } else {
            applySet(done.set, std::move(done.outcome), done.partial);
          }
          break;
        case WorkDone::Listed:
          cycleListed(std::move(done.listing));
          break;
        case WorkDone::Folders:
          if (p.knownDirs) {
            for (const std::string& dir : done.dirs) p.knownDirs->add(dir);
          }
          break;
        case WorkDone::Reloaded:
          foldersReloaded();
          break;
        case WorkDone::Counted:
          backlogCounted(std::move(done.backlog), done.cyclesBefore);
          break;
      }
      break;
    }
    case Inbound::CountBacklog:
      countBacklog();
      break;
    case Inbound::RulesChanged:
      refreshIgnore();
      break;
    case Inbound::Pause:
      paused = true;
      p.status.setPaused(true);
      break;
    case Inbound::Resume:
      if (!paused) break;
      paused = false;
      p.status.setPaused(false);
      wantCycle("resumed", false);
      break;
  }
}

OutcomeSink EngineLoop::Impl::sinkFor(uint64_t set) {
  return [this, set](std::vector<EntryOutcome> outcomes) {
    post({.kind = Inbound::Done,
          .done =
              std::make_unique<WorkDone>(WorkDone{.kind = WorkDone::Carried,
                                                  .set = set,
                                                  .partial = true,
                                                  .outcome = {.entries = std::move(outcomes)}})});
  };
}

void EngineLoop::Impl::submit(std::function<WorkDone()> job) {
  pool.submit([this, job = std::move(job)] {
    post({.kind = Inbound::Done, .done = std::make_unique<WorkDone>(job())});
  });
}

void EngineLoop::Impl::wantCycle(const std::string& reason, bool initial) {
  if (cycle) {
    // Requests made while one waits are served by that one.
    if (!cycle->initial) cycle->reason = reason;
    return;
  }
  const auto wait = initial ? std::chrono::seconds(0) : backToBackWait(cyclesInARow);
  if (wait.count() > 0) {
    log::printf("Catch-up sync in {}: {} ran back to back", log::seconds(wait), cyclesInARow);
  }
  cycle =
      WantedCycle{.initial = initial, .reason = reason, .notBefore = p.clock.steadyNow() + wait};
}

bool EngineLoop::Impl::cycleDue() const {
  return cycle && !paused && p.clock.steadyNow() >= cycle->notBefore;
}

bool EngineLoop::Impl::fireTimers() {
  bool fired = false;
  const SteadyTime now = p.clock.steadyNow();
  if (reloadAt && !reloading && now >= *reloadAt) {
    startReload();
    fired = true;
  }
  while (!timers.empty() && timers.begin()->first <= now) {
    auto [at, path] = *timers.begin();
    timers.erase(timers.begin());
    auto it = work.find(path);
    // A newer event took the path up before its time: the entry is stale.
    if (it == work.end() || it->second.retryAt != at) continue;
    markReady(path);
    fired = true;
  }
  return fired;
}

std::optional<std::chrono::nanoseconds> EngineLoop::Impl::nextWake() const {
  // Only times whose coming lets the loop do something: a cycle that is due
  // but waits for the sets under way, a snapshot that waits for the plans,
  // wait for their results instead.
  const SteadyTime now = p.clock.steadyNow();
  std::optional<SteadyTime> due;
  const auto earliest = [&](SteadyTime t) { due = due ? std::min(*due, t) : t; };
  if (!timers.empty()) earliest(timers.begin()->first);
  if (cycle && !paused && !running && now < cycle->notBefore) earliest(cycle->notBefore);
  if (snapshotAt && !running && sets.empty()) earliest(*snapshotAt);
  if (reloadAt && !reloading) earliest(*reloadAt);
  std::optional<std::chrono::nanoseconds> left;
  if (due) left = *due - now;
  // Gathering goes by real time, whatever the clock: it waits for events.
  if (const auto gathered = gatheredAt()) {
    const std::chrono::nanoseconds gather = *gathered - std::chrono::steady_clock::now();
    left = left ? std::min(*left, gather) : gather;
  }
  if (!left) return std::nullopt;
  return std::clamp<std::chrono::nanoseconds>(*left, std::chrono::nanoseconds(0), kTimerPoll);
}

void EngineLoop::Impl::quiet() {
  const SteadyTime now = p.clock.steadyNow();
  // Every change is in the journal already; here it reaches the disk, and
  // the snapshot is rewritten once the journal is long, or once all is
  // quiet after changes or a cycle.
  // While plans run, their outcomes come in pieces: the journal's appends
  // outlive a killed process as they are, and reach the disk once the
  // plans are done.
  const bool plansRunning = running || !sets.empty();
  std::optional<Result<>> saved;
  if (dirty && !plansRunning) {
    dirty = false;
    if (p.store.SnapshotDue()) {
      saved = p.store.Save();
      cycleUnsaved = false;
    } else {
      saved = p.store.Commit();
    }
    snapshotAt = now + kIdleSnapshot;
  } else if (!dirty && snapshotAt && now >= *snapshotAt) {
    snapshotAt.reset();
    const bool cycled = std::exchange(cycleUnsaved, false);
    if (cycled || p.store.JournalPending()) saved = p.store.Save();
  }
  if (saved && !*saved) {
    log::printf("Could not save sync state: {}", saved->error());
    p.status.setError(saved->error());
    errorShown = true;
  }
  if (p.knownDirs) {
    if (auto kept = p.knownDirs->Save(); !kept) {
      log::warn("known directories not saved", {{"module", "sync"}, {"error", kept.error()}});
    }
  }
  if (!busy || !work.empty() || cycle || running) return;
  busy = false;
  if (!errorShown) p.status.setStatus(StatusIdle);
}

}  // namespace quorvel
