#include "synccore/engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fileutil.h"
#include "base/ignore_rules.h"
#include "base/timefmt.h"
#include "synccore/engine/deletion_guard.h"
#include "synccore/engine/planner.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/diff.h"
#include "synccore/local/exclude_rules.h"
#include "synccore/local/ignore_file.h"
#include "synccore/local/staged_file.h"
#include "synccore/local/unsynced_link.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// The longest a stop spends reading files again for the hash cache.
constexpr std::chrono::seconds kCacheSettleTime{2};
// How long the folder trees fetched with the folders may stand in for the
// next cycle's own listing of them.
constexpr std::chrono::seconds kFreshListing{5};

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

SyncEngine::SyncEngine(const EngineConfig& cfg, EngineOptions options)
    : options_(std::move(options)),
      syncDir_(cfg.SyncDir),
      followAllFolders_(cfg.FolderIDs.empty()),
      apiClient_(NewAPIClient(trimTrailingSlashes(cfg.ServerURL), cfg.Token, options_.http)),
      // The channel client derives its own address from the URL as configured.
      wsClient_(std::make_unique<WSClient>(cfg.ServerURL, cfg.Token, options_.ws)),
      stateStore_(cfg.SyncDir),
      hashCache_(cfg.SyncDir),
      versions_(cfg.SyncDir, options_.versions, *options_.clock),
      knownDirs_(cfg.SyncDir),
      folderResolver_(apiClient_),
      status_(*options_.clock, joinPath(syncDir_, ".quorvel/last_sync")),
      executor_({.api = *apiClient_,
                 .resolver = folderResolver_,
                 .store = stateStore_,
                 .syncDir = syncDir_,
                 .clock = *options_.clock,
                 .stop = done_,
                 .meter = &meter_,
                 .hashes = &hashCache_,
                 .versions = &versions_}),
      cycle_({.api = *apiClient_,
              .resolver = folderResolver_,
              .store = stateStore_,
              .executor = executor_,
              .syncDir = syncDir_,
              .clock = *options_.clock,
              .stop = done_,
              .confirmDeletions = options_.confirmDeletions,
              .hashes = &hashCache_,
              .knownDirs = &knownDirs_}),
      loop_({.store = stateStore_,
             .resolver = folderResolver_,
             .executor = executor_,
             .cycle = cycle_,
             .status = status_,
             .clock = *options_.clock,
             .syncDir = syncDir_,
             .retry = options_.retry,
             .stop = done_,
             .folders = [this](bool reload) -> Result<CycleFolders> {
               if (reload && (followAllFolders_ || !folderResolver_.Loaded())) {
                 // Folders made elsewhere since the last listing take part
                 // too; a daemon started offline learns its folders here.
                 QV_TRY(loadFolders());
               }
               return CycleFolders{.ids = folderIDs(), .listed = takeFreshTrees()};
             },
             .workers = options_.transferWorkers,
             .hashes = &hashCache_,
             .knownDirs = &knownDirs_}),
      folderIDs_(cfg.FolderIDs) {}

SyncEngine::~SyncEngine() {
  // Threads that call into the parts end before the parts go.
  RequestStop();
  if (watcher_) watcher_->Stop();
  wsClient_->Close();
  loop_.stop();
}

std::unique_ptr<SyncEngine> NewSyncEngine(const EngineConfig& cfg, EngineOptions options) {
  return std::make_unique<SyncEngine>(cfg, std::move(options));
}

Result<> SyncEngine::Start() {
  QV_TRY_WRAP(makeDirs(syncDir_, 0700), "create sync dir");
  // A restarted daemon tells when the sync before the restart ended.
  status_.restoreLastSync();
  // A daemon killed mid-download leaves its temporary files behind; nothing
  // else writes such names, and no transfer runs before this point.
  if (const auto removed = removeLeftoverDownloads(syncDir_); !removed.empty()) {
    log::info("leftover download files removed", {{"module", "sync"}, {"count", removed.size()}});
  }
  if (const int removed = stateStore_.RemoveLeftoverTempFiles(); removed > 0) {
    log::info("leftover state files removed", {{"module", "sync"}, {"count", removed}});
  }
  status_.setStatus(StatusSyncing);
  // A daemon started offline (a laptop booting without network) keeps
  // running: the channel's reconnect asks for the catch-up cycle that loads
  // the folders and syncs what changed meanwhile. No cycle runs without the
  // folders, as it would take every file for gone. A server that refuses
  // the token, or an address no request can be made to, is no such case:
  // nothing would ever get through.
  if (::access(pausedPath().c_str(), F_OK) == 0) {
    // A pause lasts until resumed, across restarts.
    status_.setPaused(true);
    loop_.setPaused(true);
  }
  // The server side of the start runs while the local side reads the
  // state and the hash cache and starts the watcher: the one waits on the
  // network, the other on the disk. They share nothing but the loop's
  // queue, which takes what either delivers until the loop runs.
  Result<> loaded;
  std::jthread serverSide([this, &loaded] { loaded = connectAndLoadFolders(); });
  if (auto local = startLocalSide(); !local) {
    apiClient_->Cancel();
    wsClient_->Close();
    return fail(std::move(local).error());
  }
  serverSide.join();
  if (!loaded &&
      (loaded.error().is(Errc::unauthorized) || loaded.error().is(std::errc::invalid_argument))) {
    return fail(std::move(loaded).error());
  }
  // The owner's start hook sees why the server side did not come up.
  if (!loaded) status_.setError(loaded.error());
  if (options_.onStarted) options_.onStarted();

  loop_.start();
  if (!loaded) {
    log::printf("Initial sync error: {}", loaded.error());
    log::warn("sync cycle failed",
              {{"module", "sync"}, {"cycle", "initial"}, {"error", loaded.error()}});
    loop_.countLocalBacklog();
  } else {
    loop_.runFirstCycle();
  }
  return {};
}

Result<> SyncEngine::startLocalSide() {
  hashCache_.Load();
  knownDirs_.Load();
  if (auto loaded = stateStore_.Load(); !loaded) {
    // The cycle still runs, from whatever the store holds.
    log::printf("Warning: could not load sync state: {}", loaded.error());
    if (stateStore_.stateLost()) {
      const Error lost = Error::wrap(
          "the sync state could not be read; nothing is deleted on either side until a full "
          "sync completes",
          loaded.error());
      log::warn(lost.message(), {{"module", "sync"}});
      status_.setError(lost);
    }
  } else if (auto rebuilt = stateStore_.RebuiltFrom()) {
    log::warn("state file damaged; rebuilt from the previous one",
              {{"module", "sync"}, {"damage", *rebuilt}});
  }
  // Local changes are watched from before the first cycle, so that edits
  // made while it runs are not missed; the loop takes them after it.
  FileWatcherOptions watcherOptions = options_.watcher;
  watcherOptions.onOverflow = [this] { loop_.requestCatchUp("file watcher lost events"); };
  watcherOptions.onChanges = [this](std::vector<std::pair<std::string, ChangeKind>> changes) {
    loop_.localChangedMany(std::move(changes));
  };
  watcher_ = QV_TRY_WRAP(
      NewFileWatcher(
          syncDir_,
          [this](const std::string& path, ChangeKind kind) { loop_.localChanged(path, kind); },
          watcherOptions),
      "create watcher");
  QV_TRY_WRAP(watcher_->Start(), "start watcher");
  return {};
}

Result<> SyncEngine::connectAndLoadFolders() {
  // Server notifications. Without a channel the engine still runs; the
  // client keeps trying on a thread of its own. Notifications sent while the
  // channel was down are not replayed, so every reconnect brings a catch-up.
  // The channel opens before the folders are loaded, whose trees the first
  // cycle lists the server by: a change stored between that listing and a
  // later connect would reach this daemon no other way. Notifications that
  // come meanwhile wait for the loop.
  wsClient_->OnMessage([this](const WSMessage& msg) { loop_.notified(msg); });
  wsClient_->OnReconnect([this] { loop_.requestCatchUp("notification channel reconnected"); });
  // A channel that the server refuses stays down however often it is
  // dialled: the user must log in again, which the status tells.
  wsClient_->OnRefused([this](const Error& err) { status_.setError(err); });
  if (auto connected = wsClient_->Connect(); !connected) {
    log::printf("WebSocket connect failed (will retry): {}", connected.error());
    log::warn("notification channel not connected; retrying in the background",
              {{"module", "sync"}, {"error", connected.error()}});
    wsClient_->ReconnectInBackground();
  }
  return loadFolders();
}

Result<> SyncEngine::loadFolders() {
  std::map<std::string, FolderTree> trees;
  std::vector<std::string> ids = QV_TRY_WRAP(folderResolver_.Load(&trees), "load folders");
  std::lock_guard lock(foldersMu_);
  if (followAllFolders_) folderIDs_ = std::move(ids);
  freshTrees_ = std::move(trees);
  freshAt_ = options_.clock->steadyNow();
  return {};
}

std::map<std::string, FolderTree> SyncEngine::takeFreshTrees() {
  std::lock_guard lock(foldersMu_);
  std::map<std::string, FolderTree> trees = std::exchange(freshTrees_, {});
  // Listings are fresh only for the cycle that follows the load at once;
  // a paused start, say, lists again when it goes on.
  if (options_.clock->steadyNow() - freshAt_ > kFreshListing) trees.clear();
  return trees;
}

std::vector<std::string> SyncEngine::folderIDs() const {
  std::lock_guard lock(foldersMu_);
  return folderIDs_;
}

void SyncEngine::RequestStop() {
  done_.store(true);
  apiClient_->Cancel();
  loop_.wake();
}

Result<> SyncEngine::Stop() {
  RequestStop();
  if (watcher_) watcher_->Stop();
  wsClient_->Close();
  loop_.stop();
  // Files imported just before are read once more now, so that the next
  // start need not read them all; bounded, as a stop should be quick.
  hashCache_.Settle(std::chrono::steady_clock::now() + kCacheSettleTime);
  if (auto saved = hashCache_.Save(); !saved) {
    log::warn("hash cache not saved", {{"module", "sync"}, {"error", saved.error()}});
  }
  if (auto saved = knownDirs_.Save(); !saved) {
    log::warn("known directories not saved", {{"module", "sync"}, {"error", saved.error()}});
  }
  return stateStore_.Save();
}

EngineStatus SyncEngine::status() const {
  EngineStatus s = status_.snapshot();
  s.offlineSince = wsClient_->downSince();
  s.channelConnected = !s.offlineSince;
  // The channel's refusal stands until it connects again, whatever work
  // that needed no request finished meanwhile.
  if (auto refused = wsClient_->refusal(); refused && !s.loginRefused) {
    s.status = StatusError;
    s.lastError = failureText(*refused);
    s.loginRefused = true;
  }
  s.transfer = meter_.progress();
  return s;
}

std::string SyncEngine::pausedPath() const {
  return joinPath(syncDir_, ".quorvel/paused");
}

Result<> SyncEngine::SetPaused(bool paused) {
  const std::string marker = pausedPath();
  if (paused) {
    QV_TRY(makeDirs(parentDir(marker), 0755));
    QV_TRY(writeFileAtomic(marker, "paused\n"));
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno("remove " + marker, errno));
  }
  status_.setPaused(paused);
  loop_.setPaused(paused);
  log::info(paused ? "sync paused" : "sync resumed", {{"module", "sync"}});
  return {};
}

Result<PathReport> SyncEngine::Explain(const std::string& path) {
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, path));
  PathReport r{.path = path};
  struct stat st;
  if (::stat(target.localPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      r.localIsDirectory = true;
    } else if (auto hash = hashFile(target.localPath)) {
      r.local = NodeState{
          .Hash = *hash, .Size = st.st_size, .Mtime = formatRfc3339(modificationTime(st))};
    }
  }
  r.synced = stateStore_.GetSyncedState(path);
  r.remote = stateStore_.GetRemoteState(path);
  if (!r.remote) r.remote = r.synced;  // nothing heard from the server since
  const PathInput in{.local = r.local,
                     .remote = r.remote,
                     .synced = r.synced,
                     .base = stateStore_.stateLost() ? SyncedBase::Lost : SyncedBase::Known};
  const IgnoreFile ignore = loadSyncRules(syncDir_);
  const std::optional<std::string_view> link = unsyncedLinkAt(target.localPath);
  // A name of the fixed list, or one below a directory of it, is never
  // synced, whatever the state holds.
  bool neverSynced = false;
  for (std::string_view rest = std::string_view(path).substr(1); !rest.empty() && !neverSynced;) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    neverSynced = slash == std::string_view::npos ? shouldIgnoreEntry(name, r.localIsDirectory)
                                                  : shouldIgnoreDir(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const bool knownFolder =
      r.localIsDirectory && !r.local && (path == "/" || knownDirs_.contains(path));
  if (neverSynced) {
    r.action = TTDiffNone;
    r.reason =
        "a name this client never syncs (system, editor, temporary and version control "
        "files); left as it is on both sides";
  } else if (ignore.ignores(path, r.localIsDirectory)) {
    r.action = TTDiffNone;
    r.reason = ignore.excludes(path, r.localIsDirectory)
                   ? fmt::format(
                         "excluded on this device by {}: neither downloaded here nor "
                         "uploaded from here",
                         kExcludesFileName)
                   : fmt::format("ignored by {}: left as it is on both sides", kIgnoreFileName);
  } else if (link) {
    r.action = TTDiffNone;
    r.reason = fmt::format("{}; left as it is on both sides", *link);
  } else if (knownFolder) {
    // Folders are in no view of files: the known directories tell that this
    // one is a folder on the server too.
    r.remote = r.synced = NodeState{.IsDir = true};
    const size_t files = stateStore_.SyncedPathsBelow(path).size();
    r.action = TTDiffNone;
    r.reason = fmt::format("a folder known here and on the server; {} below it synced",
                           files == 1 ? std::string("1 file") : fmt::format("{} files", files));
  } else {
    const auto entry = planPath(path, in);
    r.action = entry ? entry->Action : TTDiffNone;
    r.reason = explainDecision(r.action, in);
    // The guard holds back every deletion of a cycle once it trips.
    if (isDeletion(r.action) && status_.snapshot().heldDeletions > 0) {
      r.reason = fmt::format(
          "held: the deletion guard holds this deletion back; {}. To carry it out, run 'quorvel "
          "stop' and then 'quorvel start {}' once; to keep the file, {}",
          r.reason, kConfirmDeletionsOption,
          r.action == TTDiffDeleteRemote
              ? "put it back here (the server still has it)"
              : "copy it out of the sync directory first (the server no longer has it)");
    }
  }
  if (r.localIsDirectory && !link) {
    r.linksNotSynced = static_cast<int64_t>(unsyncedLinksBelow(syncDir_, path, &ignore).size());
  }
  r.lastError = status_.pathError(path);
  return r;
}

void SyncEngine::requestCatchUp(const std::string& reason) {
  loop_.requestCatchUp(reason);
}

}  // namespace quorvel
