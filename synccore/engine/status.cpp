/*
 * Keeps what the engine reports about itself: its sync state and last error, the amount of waiting
 * work, an error per failed path and the progress of transfers. Setters change the shared status
 * under mu_, and snapshot copies it under the same lock, so a reader gets a consistent whole. The
 * time of the last sync also lives in a file, written on going idle and read back by
 * restoreLastSync. That file has its own lock, fileMu_, which is not held together with mu_.
 */
#include "synccore/engine/status.h"

#include "base/fileutil.h"
#include "base/timefmt.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

constexpr std::string_view kLoginRefused =
    "the server refused the login; run 'quorvel login' again";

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

std::string failureText(const Error& err) {
  if (!err.is(Errc::unauthorized)) return err.message();
  return std::string(kLoginRefused) + ": " + err.message();
}

void StatusBoard::restoreLastSync() {
  if (lastSyncFile_.empty()) return;
  auto text = readFile(lastSyncFile_);
  if (!text) {
    // No file is the normal case before a first sync has completed, so it passes without a
    // warning.
    if (!text.error().is(std::errc::no_such_file_or_directory)) {
      log::warn("last sync time not read", {{"module", "sync"}, {"error", text.error()}});
    }
    return;
  }
  // Without a newline find gives npos, and substr then takes the whole text.
  const std::string_view trimmed = std::string_view(*text).substr(0, text->find('\n'));
  const auto t = parseRfc3339(trimmed);
  if (!t) {
    log::warn("last sync time not read",
              {{"module", "sync"}, {"error", "not an RFC 3339 time: " + std::string(trimmed)}});
    return;
  }
  {
    std::lock_guard lock(fileMu_);
    // Remembered so that saveLastSync can tell when the file already holds the same text.
    lastSyncWritten_ = std::string(trimmed);
  }
  std::lock_guard lock(mu_);
  // A sync that finished before this call has set a newer time, which the file must not overwrite.
  if (status_.lastSync == std::chrono::system_clock::time_point{}) status_.lastSync = *t;
}

void StatusBoard::setStatus(SyncStatus s) {
  const auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    status_.status = s;
    // Only reaching idle counts as a completed sync; a change to syncing or offline leaves the
    // last error readable.
    if (s == StatusIdle) {
      status_.lastSync = now;
      status_.lastError.clear();
      status_.loginRefused = false;
    }
  }
  // Runs after mu_ is released, so a slow disk does not hold up snapshot or the other setters.
  if (s == StatusIdle) saveLastSync(now);
}

void StatusBoard::saveLastSync(std::chrono::system_clock::time_point t) {
  if (lastSyncFile_.empty()) return;
  const std::string text = formatRfc3339(t);
  std::lock_guard lock(fileMu_);
  if (text == lastSyncWritten_) return;
  Result<> saved = makeDirs(parentDir(lastSyncFile_), 0755);
  if (saved) {
    saved = writeFileAtomic(lastSyncFile_, text + "\n", {.tempPrefix = ".last_sync-"});
  }
  if (saved) {
    lastSyncWritten_ = text;
  } else if (!saveFailureLogged_) {
    // One warning per board: later failures stay quiet, but each new time still tries the write.
    saveFailureLogged_ = true;
    log::warn("last sync time not saved", {{"module", "sync"}, {"error", saved.error()}});
  }
}

void StatusBoard::setError(const Error& err) {
  const bool refused = err.is(Errc::unauthorized);
  bool newlyRefused = false;
  {
    std::lock_guard lock(mu_);
    // Compared before the flag is overwritten, so repeated refusals warn once. Another kind of
    // error or an idle state resets it, and the next refusal warns again.
    newlyRefused = refused && !status_.loginRefused;
    status_.status = StatusError;
    status_.lastError = failureText(err);
    status_.loginRefused = refused;
  }
  if (newlyRefused) log::warn(kLoginRefused, {{"module", "sync"}, {"error", err}});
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
  // The counts restart when the last file is done: after add(3, 300), the third done(1, 100)
  // clears them and progress returns nullopt. Files must therefore be added before they are
  // reported done.
  if (p_.filesDone >= p_.filesTotal) p_ = {};
}

std::optional<TransferProgress> TransferMeter::progress() const {
  std::lock_guard lock(mu_);
  if (p_.filesTotal == 0) return std::nullopt;
  return p_;
}

EngineStatus StatusBoard::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace quorvel
