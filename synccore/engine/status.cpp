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
  return "unknown";
}

void StatusBoard::setStatus(SyncStatus s) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  status_.status = s;
  if (s == StatusIdle) {
    status_.lastSync = now;
    status_.lastError.clear();
  }
}

void StatusBoard::setError(const Error& err) {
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

EngineStatus StatusBoard::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace quorvel
