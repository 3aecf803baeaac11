/*
 * Keeps the engine's status, the last error of each path and the transfer counts, each object
 * behind its own lock. A setter changes just its own fields, so a new status leaves the work
 * counts and path errors alone.
 */
#include "synccore/engine/status.h"

namespace quorvel {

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
  // Reached only by a value outside the enum, such as a cast integer.
  return "unknown";
}

void StatusBoard::setStatus(SyncStatus s) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  status_.status = s;
  // Other states leave both fields, so the last error stays readable while a new sync runs.
  if (s == StatusIdle) {
    status_.lastSync = now;
    status_.lastError.clear();
  }
}

void StatusBoard::setError(const Error& err) {
  // The text is built before locking, which keeps the lock to two assignments.
  std::string text = err.message();
  if (err.is(Errc::unauthorized)) {
    text = "the server refused the login; run 'quorvel login' again: " + text;
  }
  std::lock_guard lock(mu_);
  status_.status = StatusError;
  status_.lastError = std::move(text);
}

void StatusBoard::setWork(size_t pending, size_t inFlight) {
  std::lock_guard lock(mu_);
  status_.pending = pending;
  status_.inFlight = inFlight;
}

void StatusBoard::setHeldDeletions(size_t n) {
  std::lock_guard lock(mu_);
  status_.heldDeletions = n;
}

void StatusBoard::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  status_.paused = paused;
}

void StatusBoard::setPathError(const std::string& path, const Error& err) {
  std::lock_guard lock(mu_);
  // Bounded: an outage that fails every path keeps the newest.
  if (pathErrors_.size() >= 10000 && !pathErrors_.contains(path)) pathErrors_.clear();
  // A path already held is overwritten in place, so its repeated failures never empty a full map.
  pathErrors_.insert_or_assign(path, err.message());
}

void StatusBoard::clearPathError(const std::string& path) {
  std::lock_guard lock(mu_);
  pathErrors_.erase(path);
}

std::optional<std::string> StatusBoard::pathError(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = pathErrors_.find(path);
  if (it == pathErrors_.end()) return std::nullopt;
  return it->second;
}

void TransferMeter::add(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  p_.filesTotal += files;
  p_.bytesTotal += bytes;
}

void TransferMeter::done(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  p_.filesDone += files;
  p_.bytesDone += bytes;
  // Files alone decide the reset: after add(2, b), the first done(1, x) leaves 1 of 2 and the
  // second zeroes all four counts, whatever the bytes say.
  if (p_.filesDone >= p_.filesTotal) p_ = {};
}

std::optional<TransferProgress> TransferMeter::progress() const {
  std::lock_guard lock(mu_);
  if (p_.filesTotal == 0) return std::nullopt;
  return p_;
}

// The copy is made before the lock is released, so its fields belong together.
EngineStatus StatusBoard::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace quorvel
