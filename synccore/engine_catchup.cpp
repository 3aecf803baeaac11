// Catch-up cycles: a full sync cycle run while the change pipelines are up,
// after the notification channel was down (server notifications are not
// replayed) or after the watcher's queue overflowed (local events lost).
#include "synccore/engine.h"
#include "synccore/logger.h"

namespace quorvel {

void SyncEngine::requestCatchUp(const std::string& reason) {
  {
    std::lock_guard lock(catchUpMu_);
    if (catchUpStopping_) return;
    catchUpPending_ = true;
    catchUpReason_ = reason;
  }
  catchUpCv_.notify_all();
}

void SyncEngine::catchUpLoop() {
  std::unique_lock lock(catchUpMu_);
  for (;;) {
    catchUpCv_.wait(lock, [this] { return catchUpPending_ || catchUpStopping_; });
    if (catchUpStopping_) return;
    catchUpPending_ = false;
    const std::string reason = catchUpReason_;
    lock.unlock();
    log::printf("Catch-up sync: {}", reason);
    runCatchUpCycle();
    lock.lock();
  }
}

void SyncEngine::stopCatchUp() {
  {
    std::lock_guard lock(catchUpMu_);
    catchUpStopping_ = true;
  }
  catchUpCv_.notify_all();
  if (catchUpThread_.joinable()) catchUpThread_.join();
}

void SyncEngine::runCatchUpCycle() {
  std::unique_lock pipeline(pipelineMu_);
  if (stopping()) return;
  setStatus(StatusSyncing);
  if (followAllFolders_ || !folderResolver_.Loaded()) {
    // Folders made elsewhere since the last listing take part too; a file of
    // theirs downloaded meanwhile would otherwise look deleted on the server.
    // A daemon started offline learns its folders here.
    if (auto loaded = loadFolders(); !loaded) {
      setError(loaded.error());
      log::printf("Catch-up sync error: {}", loaded.error());
      return;
    }
  }
  if (auto r = initialSync(); !r) {
    setError(r.error());
    log::printf("Catch-up sync error: {}", r.error());
    return;
  }
  setStatus(StatusIdle);
}

}  // namespace quorvel
