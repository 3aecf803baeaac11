// What the engine is doing, as its owner and the user see it.
//
// StatusBoard holds the engine's status fields and the counters that tell
// how much work waits. The engine loop writes it; anyone may read a copy at
// any time. Thread-safe: one lock, held only inside its own operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace quorvel {

enum SyncStatus : int {
  StatusIdle = 0,
  StatusSyncing = 1,
  StatusError = 2,
  StatusOffline = 3,
};
// "idle", "syncing", "error" or "offline".
const char* syncStatusName(SyncStatus s);

// A copy of the engine's status.
struct EngineStatus {
  SyncStatus status = StatusOffline;
  std::string lastError;                             // empty after a success
  std::chrono::system_clock::time_point lastSync{};  // zero before the first success
  size_t pending = 0;             // paths whose changes wait to be carried out (retries included)
  size_t inFlight = 0;            // transfers running now
  size_t heldDeletions = 0;       // deletions the last cycle held back (mass-deletion guard)
  bool channelConnected = false;  // the notification channel is open
};

class StatusBoard {
 public:
  explicit StatusBoard(Clock& clock) : clock_(clock) {}

  // Sync work begins (StatusSyncing), or finished without error
  // (StatusIdle: lastSync becomes now and lastError is cleared).
  void setStatus(SyncStatus s);
  // Sync work failed: StatusError with the error's text; lastSync stays. A
  // refused login says how to mend it ("the server refused the login; run
  // 'quorvel login' again: ...").
  void setError(const Error& err);
  void setWork(size_t pending, size_t inFlight);
  void setHeldDeletions(size_t n);

  EngineStatus snapshot() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  EngineStatus status_;  // guarded by mu_
};

}  // namespace quorvel
