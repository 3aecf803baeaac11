// The engine loop: the one thread of a running engine that owns every
// decision and every state write made for a change.
//
// The watcher and the notification channel only hand events in (a local
// path changed, the server notified a change, a catch-up cycle is wanted);
// the loop merges the events of one path, asks the planner what the path
// needs, and has the executor carry it out on a small pool of workers, so
// that a slow transfer holds up no other path. A path with a transfer
// under way is not looked at again until its result is back and recorded:
// a notification of this side's own upload is judged after the upload is
// recorded, and never taken for a change made elsewhere.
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
// cycle starts once the transfers under way have ended.
//
// Thread-safety: the producers (localChanged, notified, requestCatchUp)
// may be called from any thread and never wait for the loop's work.
// start/stop and runFirstCycle are for the owner. Without workers
// (LoopParts::workers = 0) and without start(), runUntilIdle() does the
// loop's work on the caller's thread, transfers included.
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
#include "synccore/state/state.h"

namespace quorvel {

// The longest wait before a catch-up cycle when they keep running back to
// back (each asked for while the one before ran).
inline constexpr std::chrono::seconds kMaxCatchUpWait{60};
// How often notifications for unknown folders may reload the folder list.
inline constexpr std::chrono::seconds kFolderReloadInterval{5};
// Changes waiting at once beyond which a cycle takes them all (in batches,
// with one listing) rather than one by one: an import, a copy of a tree.
inline constexpr size_t kManyChanges = 256;
// How long after a cycle the changes seen are taken for its own writes,
// which never make another cycle.
inline constexpr std::chrono::seconds kCycleEchoWindow{10};
// How long the loop must have been quiet before it rewrites the state
// snapshot from the journal.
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
  // Transfers that may run at once; 0 runs them on the loop's own thread.
  int workers = 4;
  // The hashes of files as last read (shared with the cycle, which runs on
  // the loop's thread too); nullptr reads every file.
  HashCache* hashes = nullptr;
  // Told of every transfer of a live change; may be nullptr.
  TransferMeter* meter = nullptr;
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
  // A message of the notification channel; only "file_changed" counts.
  void notified(const WSMessage& msg);
  // Asks for a catch-up cycle; the reason is logged when it runs.
  void requestCatchUp(const std::string& reason);
  // While paused no transfer and no cycle starts (those under way finish);
  // changes are still noted and counted as pending. Resuming asks for a
  // catch-up cycle, which carries out what waited.
  void setPaused(bool paused);

  // --- owner --------------------------------------------------------------

  // Starts the loop's thread and its workers.
  void start();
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
