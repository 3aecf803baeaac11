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
    : p(std::move(parts)), pool(p.workers), ignore(IgnoreFile::Load(p.syncDir)) {}

EngineLoop::EngineLoop(LoopParts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}

EngineLoop::~EngineLoop() {
  stop();
}

void EngineLoop::localChanged(const std::string& absPath, ChangeKind kind) {
  impl_->post({.kind = Inbound::Local, .text = absPath, .nameOnly = kind == ChangeKind::NameOnly});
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

void EngineLoop::setPaused(bool paused) {
  impl_->post({.kind = paused ? Inbound::Pause : Inbound::Resume});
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
  {
    std::lock_guard lock(mu);
    if (in.kind == Inbound::CatchUp) ++catchUpsAsked;
    if (in.kind == Inbound::Pause || in.kind == Inbound::Resume) {
      pausedNow = in.kind == Inbound::Pause;
    }
    inbox.push(in);
  }
  cv.notify_all();
}

void EngineLoop::Impl::threadMain() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    if (step()) continue;
    std::unique_lock lock(mu);
    const auto woken = [this] { return stopping || !inbox.empty(); };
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
    if (in.kind == Inbound::Done) applyDone(*in.done);
  }
}

bool EngineLoop::Impl::step() {
  LoopInbox events;
  {
    std::lock_guard lock(mu);
    std::swap(events, inbox);
  }
  bool did = !events.empty();
  for (Inbound in; events.pop(in);) absorb(in);
  if (p.stop.load()) return false;
  // Thousands of files at once go faster through one cycle's batches than
  // one by one, and a change made meanwhile does not queue behind them all;
  // the paths are looked at again after it, most of them settled by then.
  // Changes seen right after a cycle are mostly its own writes, which the
  // cycle has compared already: those are judged one by one, locally.
  const bool afterCycle = lastCycleEnd && p.clock.steadyNow() - *lastCycleEnd < kCycleEchoWindow;
  if (readiedSinceCycle >= kManyChanges && ready.size() >= kManyChanges && !cycle && !afterCycle) {
    wantCycle("many changes at once", false);
  }
  did = fireTimers() || did;
  if (cycleDue()) {
    // The cycle waits for the transfers under way; meanwhile no new one
    // starts, as the cycle will look at every path anyway.
    if (inFlight == 0) {
      runCycle();
      did = true;
    }
  } else {
    did = dispatchReady() || did;
  }
  p.status.setWork(work.size(), inFlight);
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
    case Inbound::Done:
      applyDone(*in.done);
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
  std::optional<SteadyTime> due;
  if (!timers.empty()) due = timers.begin()->first;
  if (cycle && !paused) due = due ? std::min(*due, cycle->notBefore) : cycle->notBefore;
  if (snapshotAt) due = due ? std::min(*due, *snapshotAt) : *snapshotAt;
  if (!due) return std::nullopt;
  const auto left = *due - p.clock.steadyNow();
  return std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kTimerPoll);
}

void EngineLoop::Impl::runCycle() {
  const WantedCycle wanted = *cycle;
  cycle.reset();
  uint64_t askedBefore;
  {
    std::lock_guard lock(mu);
    askedBefore = catchUpsAsked;
  }
  const std::string kind = wanted.initial ? "Initial" : "Catch-up";
  if (!wanted.initial) log::printf("Catch-up sync: {}", wanted.reason);
  busy = true;
  p.status.setStatus(StatusSyncing);
  // Files placed before are judged by now or read as any other.
  placedByUs.clear();

  const auto failed = [&](const Error& err) {
    p.status.setError(err);
    errorShown = true;
    log::printf("{} sync error: {}", kind, err);
  };
  if (auto folders = p.folders(!wanted.initial); !folders) {
    failed(folders.error());
  } else if (auto report = p.cycle.run(folders->ids, std::move(folders->listed)); !report) {
    if (!report.error().is(Errc::stopped)) failed(report.error());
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
    if (!report->remoteChanged.empty())
      post({.kind = Inbound::CatchUp, .text = "remote changed meanwhile"});
  }
  takePlaced();
  {
    std::lock_guard lock(mu);
    cyclesInARow = catchUpsAsked != askedBefore ? cyclesInARow + 1 : 0;
    ++cyclesDone;
  }
  cv.notify_all();
  // Paths that waited during the cycle are judged again; the cycle settled
  // most of them, and a retry that waits keeps its time.
  for (auto& [path, w] : work) {
    if (!w.retryAt) markReady(path);
  }
  readiedSinceCycle = 0;
  lastCycleEnd = p.clock.steadyNow();
  // The cycle may have brought a new ignore file.
  refreshIgnore();
}

void EngineLoop::Impl::quiet() {
  const SteadyTime now = p.clock.steadyNow();
  // Every change is in the journal already; here it reaches the disk, and
  // the snapshot is rewritten once the journal is long or all is quiet.
  std::optional<Result<>> saved;
  if (dirty) {
    dirty = false;
    saved = p.store.SnapshotDue() ? p.store.Save() : p.store.Commit();
    snapshotAt = now + kIdleSnapshot;
  } else if (snapshotAt && now >= *snapshotAt) {
    snapshotAt.reset();
    if (p.store.JournalPending()) saved = p.store.Save();
  }
  if (saved && !*saved) {
    log::printf("Could not save sync state: {}", saved->error());
    p.status.setError(saved->error());
    errorShown = true;
  }
  if (!busy || !work.empty() || cycle) return;
  busy = false;
  if (!errorShown) p.status.setStatus(StatusIdle);
}

}  // namespace quorvel
