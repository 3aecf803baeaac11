// What the engine is doing, as its owner and the user see it.
//
// StatusBoard holds the engine's status fields and the counters that tell
// how much work waits. The engine loop writes it; anyone may read a copy at
// any time. Thread-safe: one lock, held only inside its own operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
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

// The text a failure is shown with: its message, and for a refused login
// (Errc::unauthorized) what to do first ("the server refused the login;
// run 'quorvel login' again: ...").
std::string failureText(const Error& err);

// How far the transfers under way have come: those of a cycle's plan and of
// live changes, since the engine was last without any.
struct TransferProgress {
  int64_t filesDone = 0;
  int64_t filesTotal = 0;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  bool operator==(const TransferProgress&) const = default;
};

// Counts transfers announced and finished (successfully or not).
// Thread-safe.
class TransferMeter {
 public:
  void add(int64_t files, int64_t bytes);
  void done(int64_t files, int64_t bytes);
  // Nothing once every transfer announced has finished (the counts then
  // start from zero again).
  std::optional<TransferProgress> progress() const;

 private:
  mutable std::mutex mu_;
  TransferProgress p_;  // guarded by mu_
};

// A copy of the engine's status.
struct EngineStatus {
  SyncStatus status = StatusOffline;
  std::string lastError;                             // empty after a success
  std::chrono::system_clock::time_point lastSync{};  // zero before the first success
  size_t pending = 0;             // paths whose changes wait to be carried out (retries included)
  size_t inFlight = 0;            // transfers running now
  size_t heldDeletions = 0;       // deletions the last cycle held back (mass-deletion guard)
  bool channelConnected = false;  // the notification channel is open
  // When the channel was lost (or the engine started without it).
  std::optional<std::chrono::system_clock::time_point> offlineSince;
  // The server refused the token at the last try (a revoked login, a
  // server whose data was replaced): lastError says so, and only a new
  // login can mend it.
  bool loginRefused = false;
  bool paused = false;                       // no transfer starts until resumed
  std::optional<TransferProgress> transfer;  // transfers under way
};

class StatusBoard {
 public:
  // lastSyncFile, when not empty, keeps lastSync across restarts (the
  // sync directory's ".quorvel/last_sync": the time as RFC 3339 text).
  explicit StatusBoard(Clock& clock, std::string lastSyncFile = {})
      : clock_(clock), lastSyncFile_(std::move(lastSyncFile)) {}

  // Takes lastSync from lastSyncFile while the board has none. A missing
  // file leaves it zero; one that cannot be read or holds no time is
  // logged and left so too.
  void restoreLastSync();
  // Sync work begins (StatusSyncing), or finished without error
  // (StatusIdle: lastSync becomes now and, when its second changed, is
  // written to lastSyncFile, a failure logged once; lastError and
  // loginRefused are cleared).
  void setStatus(SyncStatus s);
  // Sync work failed: StatusError with failureText(err); lastSync stays. A
  // refused login (Errc::unauthorized) sets loginRefused, and the first
  // one after work that went through logs a WARN record.
  void setError(const Error& err);
  void setWork(size_t pending, size_t inFlight);
  void setHeldDeletions(size_t n);
  void setPaused(bool paused);
  // The last failure of work for one path, until the path's work succeeds.
  void setPathError(const std::string& path, const Error& err);
  void clearPathError(const std::string& path);
  std::optional<std::string> pathError(const std::string& path) const;

  EngineStatus snapshot() const;

 private:
  // Writes the time to lastSyncFile_ unless it names the second written last.
  void saveLastSync(std::chrono::system_clock::time_point t);

  Clock& clock_;
  const std::string lastSyncFile_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  EngineStatus status_;
  std::map<std::string, std::string> pathErrors_;
  // Guarded by fileMu_, which orders the writes of lastSyncFile_:
  std::mutex fileMu_;
  std::string lastSyncWritten_;
  bool saveFailureLogged_ = false;
};

}  // namespace quorvel
