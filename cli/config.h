// Per-user configuration, paths and the daemon's PID file.
//
// The configuration lives in ~/.quorvel/config.json, the PID file in
// ~/.quorvel/daemon.pid. Without HOME both become relative to the working
// directory. LoadConfig() gives the defaults when the file is missing and an
// error when it is damaged; SaveConfig() replaces the file atomically.
//
// These functions keep no state and are safe to call from any thread. The
// daemon lock (cli/daemon_lock.h), not the PID file, tells whether a daemon
// runs; the PID file is written and removed by the daemon for people and
// scripts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "synccore/local/version_store.h"
#include "synccore/state/sync_owner.h"

namespace quorvel::cli {

struct ClientConfig {
  std::string ServerURL;
  std::string Token;
  std::string Email;
  std::string UserID;
  std::string SyncDir;
  // A PEM file of certificate authorities trusted for the server beside the
  // system store (synccore/remote/trust.h); empty for none. The file holds
  // it only when set.
  std::string CaFile;
  // How long versions of what sync replaced or deleted are kept, in days
  // ("versions_max_age_days"; absent: 30), and the bytes they may take
  // ("versions_max_bytes"; absent: 10% of the file system or 5 GiB, whichever
  // is less; 0: no versions are kept).
  std::optional<int64_t> VersionsMaxAgeDays;
  std::optional<int64_t> VersionsMaxBytes;
  // Bytes per second over all uploads, and over all downloads, together;
  // nothing for unlimited. Kept in the file as "max_upload_rate" and
  // "max_download_rate", in formatByteRate's form, and left out when unset.
  std::optional<int64_t> MaxUploadRate;
  std::optional<int64_t> MaxDownloadRate;

  bool operator==(const ClientConfig&) const = default;
};

inline constexpr const char* kDefaultServerURL = "http://localhost:8080";

ClientConfig defaultConfig();
std::string configDir();
std::string configPath();
std::string pidFilePath();

// The file's JSON over the defaults: missing or null keys keep their default,
// unknown keys are ignored. A missing file gives the defaults; any other read
// error is returned unchanged. A file that cannot be decoded fails, carrying
// Errc::damaged, with "the configuration file <path> is damaged at line L,
// column C: <what is wrong>. Correct it, or remove it and log in again with
// 'quorvel login'" (without the place when the fault is a value of the
// wrong type).
Result<ClientConfig> LoadConfig();
// Creates the per-user directory and writes the file atomically. The
// directory is set to mode 0700 and the file to 0600 at every save, as the
// file holds the token.
Result<> SaveConfig(const ClientConfig& config);

// Refuses a sync directory that is not an absolute path (empty included):
// the daemon would sync its working directory, or a directory below it,
// instead of the one the user meant. Fails with "invalid sync_dir \"<dir>\"
// in <config path>: the sync directory must be an absolute path".
Result<> checkSyncDir(const ClientConfig& config);

// The version limits the configuration sets; fails with "invalid
// versions_max_age_days <n> in <config path>: it must be 1 or more" or
// "invalid versions_max_bytes <n> in <config path>: it must be 0 or more".
Result<VersionLimits> versionLimitsOf(const ClientConfig& config);

// The account config signs in as: its server address, user id and e-mail.
SyncOwner ownerOf(const ClientConfig& config);
// Refuses a sync directory that belongs to another account or server
// (synccore/state/sync_owner.h): its state describes that account's files,
// and a daemon for this one would delete them here. Fails with "the sync
// directory <dir> belongs to <account> on <server>, not to <account> on
// <server>: choose another sync_dir in <config path>, or move <dir> away,
// then start again", or with the error of a record that cannot be read.
// Reads only; claimSyncDir records the owner.
Result<> checkSyncDirOwner(const ClientConfig& config);

// A rate as people write it: a whole number of bytes per second, with an
// optional suffix K, M or G (either case) for 1024, 1024² or 1024³ ("2M" is
// 2·1024·1024). Fails with "a rate is a whole number of bytes per second
// with an optional K, M or G (such as 500K or 2M)", "... is too large" or
// "a rate must be at least 1K (1024 bytes per second); unset the key for no
// limit".
Result<int64_t> parseByteRate(std::string_view text);
// The shortest form parseByteRate reads back: "2M", "1536K", "1000".
std::string formatByteRate(int64_t bytesPerSecond);

// The file's text: two-space indentation, keys in field order, no final
// line break.
std::string encodeConfig(const ClientConfig& config);
Result<ClientConfig> decodeConfig(std::string_view text);

// PID file. writePID creates the per-user directory (0700) when missing.
// removePID deletes the file only when it names this process; errors are
// ignored.
Result<> writePID(pid_t pid);
void removePID();
// The running daemon's id: the holder of the daemon lock (cli/daemon_lock.h),
// whichever copy of the program runs it; none in the daemon itself. The PID
// file is not consulted: it may be stale, or name a process that reused the
// id.
std::optional<pid_t> isDaemonRunning();

}  // namespace quorvel::cli
