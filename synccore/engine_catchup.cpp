// Catch-up cycles: a full sync cycle run while the change pipelines are up,
// after the notification channel was down (server notifications are not
// replayed) or after the watcher's queue overflowed (local events lost).
#include <algorithm>
#include <chrono>

#include "synccore/engine.h"
#include "synccore/logger.h"

namespace quorvel {

namespace {

// A catch-up asked for while the previous one ran follows it at once; from
// the second in a row on, it waits 1, 2, 4 ... seconds, at most a minute. A
// server that refuses every write (each refusal asks for a catch-up) would
// otherwise keep the engine cycling without a pause.
std::chrono::seconds backToBackWait(int inARow) {
  if (inARow < 2) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(1LL << std::min(inARow - 2, 6)), kMaxCatchUpWait);
}

}  // namespace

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
  int inARow = 0;  // catch-ups asked for while the one before them ran
  for (;;) {
    catchUpCv_.wait(lock, [this] { return catchUpPending_ || catchUpStopping_; });
    if (catchUpStopping_) return;
    lock.unlock();
    if (const auto wait = backToBackWait(inARow); wait.count() > 0) {
      log::printf("Catch-up sync in {}: {} ran back to back", log::seconds(wait), inARow);
      options_.clock->sleepFor(wait);  // the stop signal ends it
    }
    lock.lock();
    if (catchUpStopping_) return;
    // Requests made during the wait are served by this cycle.
    catchUpPending_ = false;
    const std::string reason = catchUpReason_;
    lock.unlock();
    log::printf("Catch-up sync: {}", reason);
    runCatchUpCycle();
    lock.lock();
    inARow = catchUpPending_ ? inARow + 1 : 0;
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
