// Bringing the engine up (sync directory, state, folders, first cycle, both
// change pipelines) and down again.
#include "base/fileutil.h"
#include "synccore/engine.h"
#include "synccore/install.h"
#include "synccore/logger.h"

namespace quorvel {

Result<> SyncEngine::Start() {
  QV_TRY_WRAP(makeDirs(syncDir_, 0700), "create sync dir");
  // A daemon killed mid-download leaves its temporary files behind; nothing
  // else writes such names, and no transfer runs before this point.
  if (const auto removed = removeLeftoverDownloads(syncDir_); !removed.empty()) {
    log::info("leftover download files removed", {{"module", "sync"}, {"count", removed.size()}});
  }
  if (const int removed = stateStore_.RemoveLeftoverTempFiles(); removed > 0) {
    log::info("leftover state files removed", {{"module", "sync"}, {"count", removed}});
  }
  if (auto loaded = stateStore_.Load(); !loaded) {
    // The cycle still runs, from whatever the store holds.
    log::printf("Warning: could not load sync state: {}", loaded.error());
  }
  // Local changes are watched from before the first cycle, so that edits
  // made while it runs are not missed; their handling waits for the cycle.
  FileWatcherOptions watcherOptions = options_.watcher;
  watcherOptions.onOverflow = [this] { requestCatchUp("file watcher lost events"); };
  watcher_ = QV_TRY_WRAP(
      NewFileWatcher(
          syncDir_, [this](const std::string& path) { onLocalChange(path); }, watcherOptions),
      "create watcher");
  QV_TRY_WRAP(watcher_->Start(), "start watcher");

  catchUpThread_ = std::thread([this] { catchUpLoop(); });

  // Server notifications. Without a channel the engine still runs; the
  // client keeps trying on a thread of its own. Notifications sent while the
  // channel was down are not replayed, so every reconnect brings a catch-up.
  // The channel opens before the folders are loaded and the first cycle
  // lists the server: a change stored between that listing and a later
  // connect would reach this daemon no other way. Its handlers wait for the
  // cycle (pipelineMu_), or leave the change to a catch-up cycle while the
  // folders are not known yet.
  wsClient_->OnMessage([this](const WSMessage& msg) { onWSMessage(msg); });
  wsClient_->OnReconnect([this] { requestCatchUp("notification channel reconnected"); });
  if (auto connected = wsClient_->Connect(); !connected) {
    log::printf("WebSocket connect failed (will retry): {}", connected.error());
    wsClient_->ReconnectInBackground();
  }

  {
    std::unique_lock pipeline(pipelineMu_);
    setStatus(StatusSyncing);
    // A daemon started offline (a laptop booting without network) keeps
    // running: the channel's reconnect asks for the catch-up cycle that
    // loads the folders and syncs what changed meanwhile. No cycle runs
    // without the folders, as it would take every file for gone.
    if (auto loaded = loadFolders(); !loaded) {
      setError(loaded.error());
      log::printf("Initial sync error: {}", loaded.error());
    } else if (auto synced = initialSync(); !synced) {
      setError(synced.error());
      log::printf("Initial sync error: {}", synced.error());
    } else {
      setStatus(StatusIdle);
    }
  }
  return {};
}

Result<> SyncEngine::loadFolders() {
  std::vector<std::string> ids = QV_TRY_WRAP(folderResolver_.Load(), "load folders");
  if (followAllFolders_) folderIDs_ = std::move(ids);
  return {};
}

bool SyncEngine::foldersKnown(const std::string& path) {
  if (folderResolver_.Loaded()) return true;
  log::info("change left for the catch-up sync",
            {{"module", "sync"}, {"path", path}, {"reason", "folders not loaded yet"}});
  requestCatchUp("folders not loaded yet");
  return false;
}

void SyncEngine::RequestStop() {
  done_.store(true);
  stopClock_.stop();
}

Result<> SyncEngine::Stop() {
  RequestStop();
  if (watcher_) watcher_->Stop();
  wsClient_->Close();
  stopCatchUp();
  return stateStore_.Save();
}

}  // namespace quorvel
