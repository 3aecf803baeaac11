// The running daemon's state as the control socket carries it and `quorvel
// status` shows it.
//
// The daemon turns its engine's status into a DaemonStatus
// (describeEngine) and sends it as a JSON object; `quorvel status --json`
// prints the same keys:
//
//   "state"          "idle", "syncing", "paused", "offline" or "error"
//   "last_sync"      end of the last full sync without error, RFC 3339; null
//                    before the first
//   "last_error"     text of the last failure; null after a success
//   "offline_since"  since when the server's notification channel is down,
//                    RFC 3339; null while it is open
//   "pending"        paths whose changes wait to be carried out
//   "in_flight"      transfers running now
//   "transfer"       null, or progress of the transfers under way:
//                    {"files_done", "files_total", "bytes_done",
//                    "bytes_total", "bytes_per_second" (null until known)}
//   "held_deletions" deletions the mass-deletion guard holds back
//   "limits"         {"upload", "download"}: the byte rates in force, each
//                    a number of bytes per second or null for unlimited;
//                    null from a daemon that does not tell
//   "syncs_as"       {"account", "server"}: the account (its e-mail) and
//                    the server address the daemon was started with; null
//                    from a daemon that does not tell
//
// The state is the first that applies of: paused (the user's choice), error
// for a refused login (also while the channel is down: the login, not the
// network, is what the user must mend), offline, error, syncing (a cycle, a
// transfer or waiting work), idle.
//
// Pure functions; thread-safe apart from the process's time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "synccore/engine/status.h"

namespace quorvel::cli {

using SystemTime = std::chrono::system_clock::time_point;

// Whom a daemon syncs as: a login made since it started is not its own.
struct DaemonAccount {
  std::string account;
  std::string server;
  bool operator==(const DaemonAccount&) const = default;
};

// The byte rates a daemon holds its transfers to; nothing for unlimited.
struct RateLimits {
  std::optional<int64_t> upload;
  std::optional<int64_t> download;
  bool operator==(const RateLimits&) const = default;
};

struct DaemonStatus {
  std::string state;
  std::optional<SystemTime> lastSync;
  std::optional<std::string> lastError;
  std::optional<SystemTime> offlineSince;
  int64_t pending = 0;
  int64_t inFlight = 0;
  std::optional<TransferProgress> transfer;
  std::optional<double> bytesPerSecond;  // only with a transfer
  int64_t heldDeletions = 0;
  std::optional<RateLimits> limits;
  std::optional<DaemonAccount> syncsAs;
};

// The state name for an engine status (see above).
std::string stateOf(const EngineStatus& s);

DaemonStatus describeEngine(const EngineStatus& s, std::optional<double> bytesPerSecond);

// The keys above, in that order; times to the second.
OrderedJson toJson(const DaemonStatus& s);
// Reads what toJson wrote; an error names a missing or mistyped key.
Result<DaemonStatus> daemonStatusFromJson(const Json& j);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM".
std::optional<SystemTime> parseRfc3339(std::string_view text);

// "2025-03-07 14:05:09": local time, to the second.
std::string formatLocalTime(SystemTime t);
// How long ago t was, coarsely: "just now", "42 s ago", "5 min ago",
// "3 h ago", "2 days ago".
std::string formatAgo(SystemTime t, SystemTime now);
// Progress for people: "3 of 40 files, 1.2 MiB of 80.0 MiB, 2.1 MiB/s" (the
// speed only when known).
std::string formatProgress(const TransferProgress& p, std::optional<double> bytesPerSecond);
// A byte count for people: "512 B", "12.0 KiB", "3.4 MiB", "1.2 GiB".
std::string formatBytes(double bytes);
// The Limits line's text: "up 2.0 MiB/s, down unlimited".
std::string formatLimits(const RateLimits& limits);

}  // namespace quorvel::cli
