// The watcher's event thread: waits for the kernel instance, hands what it
// reads to handleEvent, and mends what can go wrong with the instance (a
// queue overflow, a failing instance) so that the thread ends only at Stop.
#include "synccore/local/watcher.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "synccore/log/logger.h"

namespace quorvel {

void FileWatcher::TEST_injectRawEvents(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    injected_ += bytes;
  }
  inotify_->wake();
}

void FileWatcher::TEST_injectReadError(int errnoValue) {
  {
    std::lock_guard lock(mu_);
    injectedError_ = errnoValue;
  }
  inotify_->wake();
}

void FileWatcher::TEST_failNewInstances(int count, int errnoValue) {
  std::lock_guard lock(mu_);
  instancesToFail_ = count;
  instanceErrno_ = errnoValue;
}

Result<> FileWatcher::reopenInstance() {
  {
    std::lock_guard lock(mu_);
    if (instancesToFail_ > 0) {
      --instancesToFail_;
      return fail(Error::fromErrno("create inotify instance", instanceErrno_));
    }
  }
  return inotify_->reopen();
}

void FileWatcher::eventLoop() {
  int failures = 0;  // rounds failed in a row
  while (!stopRequested_) {
    Result<> round = readRound();
    if (round) {
      failures = 0;
      continue;
    }
    if (stopRequested_) return;
    log::printf("watcher error: {}", round.error());
    if (!replaceInstance(++failures)) return;
  }
}

Result<> FileWatcher::readRound() {
  const Inotify::Ready ready = QV_TRY(inotify_->wait());
  if (ready.woken) {
    inotify_->clearWake();
    if (stopRequested_) return {};
    std::string raw;
    std::optional<int> error;
    {
      std::lock_guard lock(mu_);
      raw.swap(injected_);
      error = std::exchange(injectedError_, std::nullopt);
    }
    for (const InotifyEvent& event : parseInotifyEvents(raw)) handleEvent(event);
    if (error) return fail(Error::fromErrno("read inotify events", *error));
  }
  if (ready.events) {
    const std::vector<InotifyEvent> events = QV_TRY(inotify_->readEvents());
    for (const InotifyEvent& event : events) handleEvent(event);
  }
  return {};
}

bool FileWatcher::replaceInstance(int failures) {
  // The events the failed instance held are lost, and those that come until
  // the fresh one watches the tree are never seen: the owner catches up
  // after every attempt, so changes still travel while none succeeds.
  for (int attempt = failures;; ++attempt) {
    if (attempt > 1) {
      // Failing again at once: wait, longer each time, rather than spin.
      const auto wait = std::min<std::chrono::milliseconds>(
          options_.recoveryWait * (int64_t{1} << std::min(attempt - 2, 20)), kMaxRecoveryWait);
      if (inotify_->waitForWake(wait)) {
        if (stopRequested_) return false;
        inotify_->clearWake();
      }
    }
    auto reopened = reopenInstance();
    if (reopened) {
      watchedDirs_.clear();
      auto added = addDirRecursive(syncDir_);
      if (!added && added.error().is(std::errc::no_space_on_device)) {
        logWatchLimit(syncDir_, added.error());
      }
      log::info("file watcher restarted: local changes are seen again", {{"module", "sync"}});
    } else {
      log::printf("watcher error: {}", reopened.error());
    }
    noteLostEvents();
    if (reopened) {
      // A wake-up consumed while waiting may have brought records for the
      // event thread (the TEST_ entry points): look again.
      inotify_->wake();
      return true;
    }
    if (stopRequested_) return false;
  }
}

void FileWatcher::handleOverflow() {
  log::printf("watcher error: {}",
              "inotify event queue overflowed, local changes were missed; rescanning the sync "
              "directory");
  // Directories created while events were being dropped have no watch yet.
  auto added = addDirRecursive(syncDir_);
  if (!added && added.error().is(std::errc::no_space_on_device)) {
    logWatchLimit(syncDir_, added.error());
  }
  noteLostEvents();
}

void FileWatcher::noteLostEvents() {
  bool wasIdle;
  {
    std::lock_guard lock(mu_);
    wasIdle = pending_.empty() && !lostAt_;
    lostAt_ = std::chrono::steady_clock::now();
  }
  if (wasIdle) cv_.notify_all();
}

}  // namespace quorvel
