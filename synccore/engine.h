// SyncEngine keeps one local sync directory and the user's server folders in
// two-way sync. It owns the API client, the notification client, the file
// watcher, the state store and the folder resolver; every operation of the
// sync logic is a method here, spread over several source files:
//
//   engine.cpp           construction and status
//   engine_start.cpp     Start and Stop
//   engine_cycle.cpp     the full sync cycle and the Merkle-assisted listing
//   engine_transfer.cpp  path safety, single uploads and downloads
//   engine_conflict.cpp  conflicts and deletions
//   engine_batch.cpp     plan execution, batch uploads and downloads
//   retry.cpp, conflict.cpp  withRetry and conflict names
//   engine_local.cpp     reaction to a settled local change
//   engine_remote.cpp    reaction to a server notification
//   engine_catchup.cpp   catch-up cycles after missed notifications or events
//
// Thread-safety: Start() and Stop() run on the daemon's main thread; after
// Start() the watcher's debounce thread runs onLocalChange() and the
// notification reader thread runs onWSMessage(), possibly at the same time.
// The shared objects (API client, state store, folder resolver) guard their
// own data; the engine's own lock guards only the status fields and is never
// held across a request. Operations report failure as error values; the
// change handlers log and record their failures instead of returning them.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/api.h"
#include "synccore/api_types.h"
#include "synccore/deletion_guard.h"
#include "synccore/folder_resolver.h"
#include "synccore/state.h"
#include "synccore/stoppable_clock.h"
#include "synccore/threetree.h"
#include "synccore/watcher.h"
#include "synccore/ws.h"

namespace quorvel {

struct EngineConfig {
  std::string ServerURL;
  std::string Token;
  std::string SyncDir;
  std::vector<std::string> FolderIDs;  // empty: all of the user's top-level folders
};

enum SyncStatus : int {
  StatusIdle = 0,
  StatusSyncing = 1,
  StatusError = 2,
  StatusOffline = 3,
};
const char* syncStatusName(SyncStatus s);

// A copy of the engine's status fields.
struct EngineStatus {
  SyncStatus status = StatusOffline;
  std::string lastError;
  std::chrono::system_clock::time_point lastSync{};  // zero before the first success
};

// Seams and tunables; the defaults are the production values.
struct EngineOptions {
  Clock* clock = &realClock();  // times in the state, conflict names, retry waits
  http::Options http;           // API client time limits and trust anchors
  WSOptions ws;                 // reconnect delays, ping period, handshake limit
  FileWatcherOptions watcher;   // tick and quiet period
  int maxRetries = 3;           // change handlers' retries
  // The user confirmed a mass deletion (deletion_guard.h): the first sync
  // cycle carries out its deletions however many there are.
  bool confirmDeletions = false;
};

// Plan entries that succeeded, by sync path.
using SucceededPaths = std::set<std::string>;

inline constexpr int64_t kSmallFileThreshold = 65536;
// How often notifications for unknown folders may reload the folder list.
inline constexpr std::chrono::seconds kFolderReloadInterval{5};
// The longest wait before a catch-up cycle when they keep running back to
// back (each asked for while the one before ran).
inline constexpr std::chrono::seconds kMaxCatchUpWait{60};

// Repeats fn until it succeeds, at most maxRetries + 1 calls, waiting 1, 2, 4,
// ... seconds in between (through clock, so tests need not wait) and logging
// "Retry %d/%d after %v: %v" before each wait. The last error, or success.
// An error that is(Errc::remote_changed) is returned at once: repeating the
// request cannot change the server's answer.
Result<> withRetry(int maxRetries, const std::function<Result<>()>& fn, Clock& clock);

// The conflict copy's sync path for originalPath, labelled with username and
// the clock's local time: "/d/report (conflict - remote - 2025-03-07 14:05:09.042).txt".
std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock);

class SyncEngine {
 public:
  SyncEngine(const EngineConfig& cfg, EngineOptions options = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Prepares the sync directory, loads the state and the server's folders,
  // runs one full sync cycle and starts both change pipelines. Fails with
  // "create sync dir: %w", "create watcher: %w" or "start watcher: %w"; a
  // failed cycle only sets the error status. A server that cannot be reached
  // is no failure: the folders are loaded, and the first cycle run, by the
  // catch-up cycle that the notification channel asks for once it connects.
  Result<> Start();
  // Raises the stop signal (which also cuts short every retry wait), stops
  // the watcher, closes the notification channel, joins the engine's threads
  // and saves the state; returns the save's error.
  Result<> Stop();
  // Raises the stop signal only: a running cycle starts no further transfer,
  // records and saves what it did, and returns. Any thread, any time, also
  // while Start() runs; Stop() must still follow.
  void RequestStop();

  EngineStatus status() const;
  bool stopping() const { return done_.load(); }

  // The shared objects, for the daemon's diagnostics and for tests.
  StateStore& stateStore() { return stateStore_; }
  FolderResolver& folderResolver() { return folderResolver_; }
  APIClient& apiClient() { return *apiClient_; }
  WSClient& wsClient() { return *wsClient_; }
  const std::string& syncDir() const { return syncDir_; }
  const std::vector<std::string>& folderIDs() const { return folderIDs_; }

  // ---- Operations of the sync logic. Public so that tests can drive each
  // one against a real server; the pipelines above are their only callers in
  // the program.

  // Sync cycle. Fails when the listing fails (nothing done) or the state
  // cannot be saved; also, after everything else was done and saved, when
  // it held back a mass deletion (the error says how many files and how to
  // confirm).
  Result<> initialSync();
  // Makes the local directory of every folder in tree (not tree's own when
  // skipSelf). A folder whose subtree holds no files gives way to a file of
  // the same sync path in filePaths (the server keeps the folders of a
  // directory that was replaced by a file); one that holds files is kept
  // and the clash logged.
  void createLocalFolders(const FolderTree& tree, bool skipSelf,
                          const std::set<std::string>& filePaths = {});
  // Removes a directory holding nothing but empty directories at a sync
  // path where a file is about to be placed, when this engine's deletions
  // emptied it (a directory the user made stays where it is).
  void clearEmptyDirectoryAt(const std::string& path);
  // Records the directories above a file this engine deleted locally.
  void noteVacated(const std::string& deletedPath);
  void normalizeRemoteFilePaths(std::vector<FileInfo>& files) const;
  Result<std::vector<FileInfo>> merkleSyncFolder(const std::string& folderID);
  static void cacheMerkleHashes(StateStore& store, const MerkleNode& node);
  static std::vector<FileInfo> collectFiles(const FolderTree& tree);

  // Plan execution.
  Result<> executeDiff(const DiffEntry& diff);
  SucceededPaths executeBatchDiffs(const std::vector<DiffEntry>& diffs);
  std::vector<std::string> executeBatchUploads(const std::vector<DiffEntry>& diffs);
  std::vector<std::string> executeBatchDownloads(const std::vector<DiffEntry>& diffs);

  // Single transfers. Every local file operation begins with safeSyncPath.
  Result<std::string> safeSyncPath(const std::string& relPath) const;
  Result<> uploadFile(const DiffEntry& diff);
  Result<> uploadFileWithDelta(const DiffEntry& diff);
  static bool isLocalTextFile(int fd);
  Result<> downloadFile(const DiffEntry& diff);

  // Conflicts and deletions.
  Result<> handleConflict(const DiffEntry& diff);
  Result<> deleteLocalFile(const DiffEntry& diff);
  Result<> deleteRemoteFile(const DiffEntry& diff);

  // Change handlers.
  void onLocalChange(const std::string& absPath);
  void onWSMessage(const WSMessage& msg);

  // Asks for a full sync cycle on the catch-up thread (coalesced with one
  // already asked for): after the notification channel reconnects and after
  // the watcher lost events, changes may have been missed.
  void requestCatchUp(const std::string& reason);

  void setStatus(SyncStatus s);
  void setError(const Error& err);

  // When err is the server's refusal of a write or delete based on a version
  // it no longer holds: logs it and asks for a catch-up cycle, whose
  // three-way comparison turns it into a conflict (both versions kept), and
  // returns true. Such a refusal is no failure for the user to act on.
  bool remoteChangedMeanwhile(const std::string& path, const Error& err);

 private:
  // Whether the cycle must hold back its deletions (logged as a WARN
  // record); uses up the confirmation given at start.
  bool deletionsHeldBack(const DeletionCheck& check);
  void handleLocalDeletion(const std::string& path);
  void handleLocalEdit(const std::string& path, const std::string& absPath, const struct stat& st);
  // The sync path of a notified event: its path, joined with its folder's
  // path when the event names a folder other than the root. Nothing when
  // the folder is unknown and was reloaded too recently to try again (a
  // catch-up is asked for instead).
  std::optional<std::string> eventSyncPath(const FileChangedEvent& event);
  // At most one folder reload for unknown folders per kFolderReloadInterval.
  bool folderReloadAllowed();
  // False when the transfer failed (the error is recorded, nothing saved).
  bool applyRemoteChange(const std::string& path, const NodeState& remote);
  void applyRemoteDeletion(const std::string& path);
  // A file deleted on the server but edited here goes back as a new file.
  void reuploadDeletedFile(const std::string& path, const NodeState& local);
  // node with the version that the last transfer recorded for path, when
  // that record holds the same content.
  NodeState withRecordedVersion(const std::string& path, NodeState node) const;
  // Loads the server's folders (and takes them as folderIDs_ when following
  // all folders); "load folders: %w" on failure. Runs before the change
  // pipelines start or with pipelineMu_ held exclusively.
  Result<> loadFolders();
  // Whether a change handler may act now. Until the folders are known a
  // sync path cannot be resolved (resolving would create duplicates of the
  // server's folders), so the handler leaves the change to the catch-up
  // cycle that loads them.
  bool foldersKnown(const std::string& path);
  // A full cycle that no change handler overlaps; status and log as a cycle.
  void runCatchUpCycle();
  void catchUpLoop();
  void stopCatchUp();
  // Transfer helpers.
  // The entry's server folder: its RemoteFile's when it has one, otherwise
  // resolved from the sync path (which may create server folders).
  Result<std::string> folderIDFor(const DiffEntry& diff);
  // The content hash the file at a sync path had when it was last synced
  // (synced tree, else the per-path record); empty when there is none. A
  // local file with other content holds an edit that a download or a local
  // deletion must not destroy.
  std::vector<std::string> lastSyncedHashes(const std::string& path) const;

  // The clock of options_: the caller's, with waits that the stop signal
  // ends. Declared first, as options_ points to it.
  StoppableClock stopClock_;
  const EngineOptions options_;
  std::shared_ptr<APIClient> apiClient_;
  std::unique_ptr<WSClient> wsClient_;
  std::unique_ptr<FileWatcher> watcher_;  // created by Start
  StateStore stateStore_;
  FolderResolver folderResolver_;
  const std::string syncDir_;
  std::vector<std::string> folderIDs_;  // set by the constructor, completed by Start
  // No folders configured: every cycle takes all of the user's top-level
  // folders as the server lists them at that moment.
  const bool followAllFolders_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  SyncStatus status_ = StatusOffline;
  std::string lastError_;
  std::chrono::system_clock::time_point lastSync_{};

  std::atomic<bool> done_{false};         // the stop signal, raised once by Stop
  std::atomic<bool> deletionsConfirmed_;  // options_.confirmDeletions, until a cycle used it

  // Change handlers hold it shared; sync cycles that run while the pipelines
  // are up hold it exclusively, so a cycle never races a handler.
  std::shared_mutex pipelineMu_;

  std::mutex reloadMu_;
  // Guarded by reloadMu_: when a notification last reloaded the folders.
  std::optional<std::chrono::steady_clock::time_point> lastFolderReload_;

  std::mutex vacatedMu_;
  // Guarded by vacatedMu_: directories above files that a remote deletion
  // removed here, which may give way to a file of the same path.
  std::set<std::string> vacatedDirs_;

  std::mutex catchUpMu_;
  std::condition_variable catchUpCv_;
  // Guarded by catchUpMu_:
  bool catchUpPending_ = false;
  bool catchUpStopping_ = false;
  std::string catchUpReason_;
  std::thread catchUpThread_;  // started by Start, joined by Stop
  // Tests raise the stop signal through it without starting the engine.
  friend struct EngineTestPeer;
};

// The engine for a configuration: API client (trailing "/" removed from the
// server URL), notification client, state store of <SyncDir>/.quorvel and
// folder resolver. Reads nothing from disk or the network.
std::unique_ptr<SyncEngine> NewSyncEngine(const EngineConfig& cfg, EngineOptions options = {});

}  // namespace quorvel
