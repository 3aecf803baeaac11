// Bringing the engine up (sync directory, state, folders, first cycle, both
// change pipelines) and down again.
#include "base/fileutil.h"
#include "synccore/engine.h"
#include "synccore/logger.h"

namespace quorvel {

Result<> SyncEngine::Start() {
  QV_TRY_WRAP(makeDirs(syncDir_, 0700), "create sync dir");
  if (auto loaded = stateStore_.Load(); !loaded) {
    // The cycle still runs, from whatever the store holds.
    log::printf("Warning: could not load sync state: {}", loaded.error());
  }
  std::vector<std::string> loadedIDs = QV_TRY_WRAP(folderResolver_.Load(), "load folders");
  if (folderIDs_.empty()) folderIDs_ = std::move(loadedIDs);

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
  // The channel opens before the first cycle lists the server: a change
  // stored between that listing and a later connect would reach this daemon
  // no other way. Its handlers wait for the cycle (pipelineMu_).
  wsClient_->OnMessage([this](const WSMessage& msg) { onWSMessage(msg); });
  wsClient_->OnReconnect([this] { requestCatchUp("notification channel reconnected"); });
  if (auto connected = wsClient_->Connect(); !connected) {
    log::printf("WebSocket connect failed (will retry): {}", connected.error());
    wsClient_->ReconnectInBackground();
  }

  {
    std::unique_lock pipeline(pipelineMu_);
    setStatus(StatusSyncing);
    if (auto synced = initialSync(); !synced) {
      setError(synced.error());
      log::printf("Initial sync error: {}", synced.error());
    } else {
      setStatus(StatusIdle);
    }
  }
  return {};
}

Result<> SyncEngine::Stop() {
  done_.store(true);
  if (watcher_) watcher_->Stop();
  wsClient_->Close();
  stopCatchUp();
  return stateStore_.Save();
}

}  // namespace quorvel
