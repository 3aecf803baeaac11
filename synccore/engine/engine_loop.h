// The engine loop: the one thread of a running engine that owns every
// decision and every state write made for a change.
//
// The watcher and the notification channel only hand events in (local
// paths changed, the server notified a change, a catch-up cycle is
// wanted); the loop merges the events of each path and takes the paths
// that are ready as a set. A worker looks at the set's paths on disk
// (observe.h); the loop decides the set with the planner, by the rule of a
// sync cycle (moves and the mass-deletion guard included), and a worker
// carries the plan out with the cycle's batching (executor.h); the loop
// records each outcome. The loop itself does no I/O but the state's: a
// large file being read or sent holds up no other path, as another set
// takes the changes that come meanwhile. A path in a set is not looked at
// again until the set's outcomes are back and recorded: a notification of
// this side's own upload is judged after the upload is recorded, and never
// taken for a change made elsewhere.
//
// Work that fails stays pending and is tried again with growing waits (see
// retry.h) until it succeeds, a newer change of the path replaces it, or
// the failure is one no repetition can mend (logged, and shown in the
// status). A retry is a timer of the loop; nothing sleeps.
//
// A sync cycle is an event like the others: asked for after the channel
// reconnects, after the watcher lost events, or when the server refused a
// write because its file changed meanwhile. Requests that arrive while one
// is pending merge into it; cycles that keep asking for one another wait
// 1, 2, 4 ... seconds (at most kMaxCatchUpWait) from the third in a row. A
// cycle starts once the sets under way have ended; its listing and its
// plan run on workers, its decision and records on the loop.
//
// Thread-safety: the producers (localChanged, notified, requestCatchUp)
// may be called from any thread and never wait for the loop's work.
// start/stop and runFirstCycle are for the owner. Without workers
// (LoopParts::workers = 0) and without start(), runUntilIdle() does the
// loop's work on the caller's thread, the workers' included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/engine/executor.h"
#include "synccore/engine/retry.h"
#include "synccore/engine/status.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/engine/worker_pool.h"
#include "synccore/local/hash_cache.h"
#include "synccore/local/watcher.h"
#include "synccore/remote/api_types.h"
#include "synccore/remote/folder_resolver.h"
#include "synccore/state/known_dirs.h"
#include "synccore/state/state.h"

namespace quorvel {

// The longest wait before a catch-up cycle when they keep running back to
// back (each asked for while the one before ran).
inline constexpr std::chrono::seconds kMaxCatchUpWait{60};
// How often notifications for unknown folders may load the folders again
// (their Merkle trees: folders without files); the notifications that come
// meanwhile wait for the next load.
inline constexpr std::chrono::seconds kFolderReloadInterval{1};
// How long the loop must have been quiet, after changes or a sync cycle,
// before it rewrites the state snapshot.
inline constexpr std::chrono::seconds kIdleSnapshot{10};

struct LoopParts {
  StateStore& store;
  FolderResolver& resolver;
  Executor& executor;
  SyncCycle& cycle;
  StatusBoard& status;
  Clock& clock;
  std::string syncDir;
  RetryPolicy retry;
  // Raised when the engine stops; the loop and its cycle end at their next
  // step.
  const std::atomic<bool>& stop;
  // The folders a cycle walks; reload asks the server for them anew (a
  // catch-up, or folders not loaded yet). Fails with "load folders: %w".
  std::function<Result<CycleFolders>(bool reload)> folders;
  // Workers that look at paths, list and carry out plans at once; 0 does
  // it all on the loop's own thread.
  int workers = 4;
  // The hashes of files as last read (shared with the cycle and the
  // executor); nullptr reads every file.
  HashCache* hashes = nullptr;
  // The directories known on both sides (shared with the cycle, which
  // writes it on the loop's thread too); nullptr keeps no record.
  KnownDirs* knownDirs = nullptr;
  // How long changes gather before a set takes them: after the latest
  // notification (so that the halves of a move made elsewhere come
  // together), and, while sets are under way, after the first change that
  // waits (so that a set batches what came meanwhile). The second bounds
  // the first. Zero in tests that drive the loop by hand.
  std::chrono::milliseconds noteGather{50};
  std::chrono::milliseconds busyGather{100};
};

class EngineLoop {
 public:
  explicit EngineLoop(LoopParts parts);
  // Stops the loop (see stop).
  ~EngineLoop();
  EngineLoop(const EngineLoop&) = delete;
  EngineLoop& operator=(const EngineLoop&) = delete;

  // --- producers: any thread ---------------------------------------------

  // The watcher reports a settled path (absolute, below the sync directory),
  // and whether nothing but a rename onto its name was seen.
  void localChanged(const std::string& absPath, ChangeKind kind = ChangeKind::Any);
  // The paths that settled together, handed in at once.
  void localChangedMany(std::vector<std::pair<std::string, ChangeKind>> changes);
  // A message of the notification channel; only "file_changed" counts.
  void notified(const WSMessage& msg);
  // Asks for a catch-up cycle; the reason is logged when it runs.
  void requestCatchUp(const std::string& reason);
  // While paused no transfer and no cycle starts (those under way finish);
  // changes are still noted and counted as pending. Resuming asks for a
  // catch-up cycle, which carries out what waited.
  void setPaused(bool paused);
  // This device's excludes (or the ignore file) may have changed: the loop
  // reads the rules again and, when they differ, forgets the records of
  // what they leave out and asks for a catch-up cycle.
  void rulesChanged();
  // Asks for a catch-up cycle, as requestCatchUp does, and gives the
  // ticket awaitCycle waits with: the number of cycles begun so far, so
  // that only a cycle begun after this call answers it.
  uint64_t askForCycle(const std::string& reason);
  // Waits on the caller's thread until a cycle begun after ticket was given
  // has ended, and gives how the last cycle ended: the text of its failure
  // (the held deletions' reason among them), empty when it went through;
  // nullopt when the loop stops or cancelled is raised first (wake() wakes
  // the waiter to look). While the loop is paused no cycle begins.
  std::optional<std::string> awaitCycle(uint64_t ticket, const std::atomic<bool>& cancelled);

  // --- owner --------------------------------------------------------------

  // Starts the loop's thread and its workers.
  void start();
  // The engine started without the server (its folders could not be
  // loaded): has the loop count the changes made here that wait for it
  // (local_backlog.h), which the status shows as pending until a cycle has
  // compared everything. Any thread.
  void countLocalBacklog();
  // Runs the first cycle of the engine (the folders are loaded) and returns
  // once it has ended: on the loop's thread when it runs, else here. While
  // paused it only asks for the cycle, which runs once resumed.
  void runFirstCycle();
  // Wakes the loop and whoever waits in runFirstCycle, so that they see the
  // stop signal raised; any thread.
  void wake();
  // Ends the loop: the cycle or judgement in progress ends at its next
  // step, transfers under way end (the stop signal cuts them short), and
  // the results that came back are recorded. Call after raising the stop
  // signal. Idempotent.
  void stop();

  // Does everything that is ready now on the caller's thread (events,
  // retries whose time has come, a pending cycle), until nothing is ready.
  // For tests; not together with start().
  void runUntilIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
