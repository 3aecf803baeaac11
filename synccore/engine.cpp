/*
 * Builds and tears down the engine's parts and keeps the status that other threads read. The
 * engine's options point at a stoppable wrapper around the caller's clock, and the destructor
 * stops that wrapper before it ends the threads. Status is written and read under one lock, so a
 * reader gets all its fields from the same moment.
 */
#include "synccore/engine.h"

#include "synccore/logger.h"

namespace quorvel {

namespace {

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

EngineOptions withClock(EngineOptions options, Clock* clock) {
  options.clock = clock;
  return options;
}

}  // namespace

const char* syncStatusName(SyncStatus s) {
  switch (s) {
    case StatusIdle:
      return "idle";
    case StatusSyncing:
      return "syncing";
    case StatusError:
      return "error";
    case StatusOffline:
      return "offline";
  }
  return "unknown";
}

// Members initialize in the order the class declares them: stopClock_ must read options.clock,
// which must not be null, before options is moved from and its clock replaced by the wrapper.
SyncEngine::SyncEngine(const EngineConfig& cfg, EngineOptions options)
    : stopClock_(*options.clock),
      options_(withClock(std::move(options), &stopClock_)),
      apiClient_(NewAPIClient(trimTrailingSlashes(cfg.ServerURL), cfg.Token, options_.http)),
      // The channel client derives its own address from the URL as configured.
      wsClient_(std::make_unique<WSClient>(cfg.ServerURL, cfg.Token, options_.ws)),
      stateStore_(cfg.SyncDir),
      folderResolver_(apiClient_),
      syncDir_(cfg.SyncDir),
      folderIDs_(cfg.FolderIDs),
      followAllFolders_(cfg.FolderIDs.empty()),
      deletionsConfirmed_(options_.confirmDeletions) {}

SyncEngine::~SyncEngine() {
  // Threads that call back into the engine end before its members go.
  stopClock_.stop();
  // Null until Start creates it.
  if (watcher_) watcher_->Stop();
  wsClient_->Close();
  stopCatchUp();
}

std::unique_ptr<SyncEngine> NewSyncEngine(const EngineConfig& cfg, EngineOptions options) {
  return std::make_unique<SyncEngine>(cfg, std::move(options));
}

EngineStatus SyncEngine::status() const {
  std::shared_lock lock(mu_);
  return {status_, lastError_, lastSync_};
}

void SyncEngine::setStatus(SyncStatus s) {
  std::unique_lock lock(mu_);
  status_ = s;
  // Only idle counts as success and clears the error; while syncing, the previous error stays
  // readable.
  if (s == StatusIdle) {
    lastSync_ = options_.clock->now();
    lastError_.clear();
  }
}

bool SyncEngine::remoteChangedMeanwhile(const std::string& path, const Error& err) {
  if (!err.is(Errc::remote_changed)) return false;
  log::info("remote changed meanwhile", {{"module", "sync"}, {"path", path}});
  requestCatchUp("remote changed meanwhile: " + path);
  return true;
}

// Leaves lastSync_ alone, so it still tells when the last success was.
void SyncEngine::setError(const Error& err) {
  std::unique_lock lock(mu_);
  status_ = StatusError;
  lastError_ = err.message();
}

}  // namespace quorvel
