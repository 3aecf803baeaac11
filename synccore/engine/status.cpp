#include "synccore/engine/status.h"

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

void StatusBoard::setStatus(SyncStatus s) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  status_.status = s;
  if (s == StatusIdle) {
    status_.lastSync = now;
    status_.lastError.clear();
    status_.loginRefused = false;
  }
}

void StatusBoard::setError(const Error& err) {
  const bool refused = err.is(Errc::unauthorized);
  bool newlyRefused = false;
  {
    std::lock_guard lock(mu_);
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
