// SyncEngine keeps one local sync directory and the user's server folders in
// two-way sync. It is a small facade: it builds the parts and wires them,
// starts and stops them, and tells how things stand.
//
//   planner.h      what each path needs, from the local, remote and synced views
//   executor.h     transfers, conflicts, deletions and batches
//   sync_cycle.h   one full comparison of the sync directory with the server
//   engine_loop.h  the one thread that owns every decision and state write
//
// The file watcher and the notification channel only hand events to the
// loop; the transfers it starts run on a few workers.
//
// Thread-safety: Start and Stop are for the owner's thread; RequestStop,
// requestCatchUp and the getters may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/engine/dry_run.h"
#include "synccore/engine/engine_loop.h"
#include "synccore/engine/executor.h"
#include "synccore/engine/retry.h"
#include "synccore/engine/status.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/local/watcher.h"
#include "synccore/remote/api.h"
#include "synccore/remote/folder_resolver.h"
#include "synccore/remote/ws.h"
#include "synccore/state/known_dirs.h"
#include "synccore/state/state.h"

namespace quorvel {

// One path as the engine sees it, for the user.
struct PathReport {
  std::string path;                         // the sync path
  std::optional<NodeState> local;           // the file here now; nothing when absent
  bool localIsDirectory = false;            // a directory stands at the path here
  std::optional<NodeState> remote;          // the server's file as last known
  std::optional<NodeState> synced;          // as last synced on both sides
  ThreeTreeDiffAction action = TTDiffNone;  // what the planner decides now
  std::string reason;                       // why, in words
  std::optional<std::string> lastError;     // the last failure of work for it
  // A directory: the symbolic links below it that are not synced
  // (unsynced_link.h).
  int64_t linksNotSynced = 0;
};

struct EngineConfig {
  std::string ServerURL;
  std::string Token;
  std::string SyncDir;
  std::vector<std::string> FolderIDs;  // empty: all of the user's top-level folders
};

// Seams and tunables; the defaults are the production values.
struct EngineOptions {
  Clock* clock = &realClock();  // times in the state, conflict names, retry timers
  http::Options http;           // API client time limits and trust anchors
  WSOptions ws;                 // reconnect delays, ping period, handshake limit
  FileWatcherOptions watcher;   // tick and quiet period
  RetryPolicy retry;            // waits between tries of failed work
  int transferWorkers = 4;      // the loop's workers: sets looked at, listed, carried out at once
  // The user confirmed a mass deletion (deletion_guard.h): the first sync
  // cycle carries out its deletions however many there are.
  bool confirmDeletions = false;
  // How long and how much of what sync replaces or deletes here is kept
  // (version_store.h); a size bound of 0 keeps nothing.
  VersionLimits versions;
  // Called once, on Start's thread, when Start can no longer fail: the sync
  // directory, the state and the watcher are up and the server's folders
  // were asked for; the notification channel and the first cycle come
  // after it. A server that could not be reached has then set the status
  // to StatusError with the cause as lastError.
  std::function<void()> onStarted;
};

class SyncEngine {
 public:
  // Builds the parts for a configuration: the API client (trailing "/"
  // removed from the server URL), the notification client, the state store
  // of <SyncDir>/.quorvel and the folder resolver. Reads nothing from disk
  // or the network.
  SyncEngine(const EngineConfig& cfg, EngineOptions options = {});
  // Stops whatever still runs.
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Prepares the sync directory (removing what a killed daemon left), loads
  // the state, starts the watcher, the loop and the notification channel,
  // loads the server's folders and runs the first sync cycle; returns once
  // that cycle has ended. Fails with "create sync dir: %w", "create
  // watcher: %w" or "start watcher: %w", and with "load folders: %w" when
  // the server refuses the token (Errc::unauthorized) or the server address
  // is unusable; a failed cycle only sets the error status. A server that
  // cannot be reached is no failure: the catch-up cycle that the channel
  // asks for once it connects loads the folders and runs the first cycle.
  Result<> Start();
  // Raises the stop signal, stops the watcher, closes the channel, ends the
  // loop (the cycle in progress ends at its next step and the transfers
  // under way are cut short) and saves the state; returns the save's error.
  // Returns within a few seconds whatever the server does.
  Result<> Stop();
  // Raises the stop signal only: a running cycle starts no further
  // transfer, records and saves what it did, and returns; transfers under
  // way are cut short. Any thread, any time, also while Start runs; Stop
  // must still follow.
  void RequestStop();
  bool stopping() const { return done_.load(); }

  // How things stand: status, last error, last full sync, pending work,
  // held deletions, whether the notification channel is open. While the
  // server refuses the token, at the channel's handshake or to a request,
  // the status is StatusError with loginRefused set.
  EngineStatus status() const;
  // Asks for a full sync cycle (merged with one already asked for).
  void requestCatchUp(const std::string& reason);

  const std::string& syncDir() const { return syncDir_; }
  // The server folders the cycles walk.
  std::vector<std::string> folderIDs() const;
  // The state store, for the daemon's diagnostics and for tests.
  StateStore& stateStore() { return stateStore_; }
  // The file watcher once Start made it (else null), for tests that provoke
  // its failures. Owner's thread.
  FileWatcher* TEST_watcher() { return watcher_.get(); }

  // Pauses (no transfer or cycle starts; changes are still noted) or
  // resumes; a pause lasts across restarts until resumed. Any thread.
  Result<> SetPaused(bool paused);
  // Asks for a full sync cycle and waits until one begun after the asking
  // has ended. Gives that cycle's failure as an error (the held deletions'
  // reason among them); fails with "sync is paused; run 'quorvel resume'
  // first" while paused, and with Errc::stopped when the engine stops or
  // cancelled is raised first (wakeWaiters makes the waiter look). Any
  // thread, once Start has returned.
  Result<> syncNow(const std::atomic<bool>& cancelled);
  // Wakes whoever waits in syncNow, to see its cancel flag. Any thread.
  void wakeWaiters() { loop_.wake(); }
  // What a full sync cycle would do now (dry_run.h), from a listing of its
  // own beside whatever the loop does: the state only read, every file
  // read, nothing made or saved. Fails as a cycle's listing does. Any
  // thread, once Start has returned.
  Result<DryRun> dryRun();

  // What the engine knows and would do about one sync path now; for a
  // directory, how many symbolic links below it are not synced (a walk of
  // the directory, no file read). Fails for a path that leads out of the
  // sync directory. Any thread.
  Result<PathReport> Explain(const std::string& path);
  // This device's excludes changed (exclude_rules.h): the loop takes the
  // rules anew; a catch-up brings what they no longer leave out. Any
  // thread.
  void excludesChanged() { loop_.rulesChanged(); }

 private:
  // The two halves of Start, run side by side. The local side reads the
  // hash cache and the state (a damaged or lost state is told in the log
  // and the status) and starts the watcher; fails only with the watcher's
  // "create watcher: %w" or "start watcher: %w". The server side opens the
  // notification channel (a failure leaves it retrying in the background),
  // then loads the folders.
  Result<> startLocalSide();
  Result<> connectAndLoadFolders();
  // Loads the server's folders (and takes them as the folders to walk when
  // following all); "load folders: %w" on failure.
  Result<> loadFolders();
  // The folder trees the last load fetched, when it was a moment ago; each
  // is given out once.
  std::map<std::string, FolderTree> takeFreshTrees();
  // The marker of a pause, in the sync directory's state folder.
  std::string pausedPath() const;

  const EngineOptions options_;
  const std::string syncDir_;
  const bool followAllFolders_;    // no folders configured
  std::atomic<bool> done_{false};  // the stop signal

  std::shared_ptr<APIClient> apiClient_;
  std::unique_ptr<WSClient> wsClient_;
  std::unique_ptr<FileWatcher> watcher_;  // created by Start
  StateStore stateStore_;
  HashCache hashCache_;
  // The versions of what sync replaces or deletes here (version_store.h).
  VersionStore versions_;
  KnownDirs knownDirs_;
  FolderResolver folderResolver_;
  StatusBoard status_;
  TransferMeter meter_;
  Executor executor_;
  SyncCycle cycle_;
  EngineLoop loop_;

  mutable std::mutex foldersMu_;
  std::vector<std::string> folderIDs_;  // guarded by foldersMu_
  // Guarded by foldersMu_: the trees the last load fetched, and when.
  std::map<std::string, FolderTree> freshTrees_;
  std::chrono::steady_clock::time_point freshAt_;
};

std::unique_ptr<SyncEngine> NewSyncEngine(const EngineConfig& cfg, EngineOptions options = {});

}  // namespace quorvel
