// The versions of files that sync replaced or deleted in the sync directory,
// kept in its state folder as ".quorvel/versions/" so that the user can put
// one back (quorvel restore).
//
// Before a download takes the name of a file with other content, and before
// sync removes a file the server deleted, keep() gives the old file a second
// name in the store: a hard link, which costs no copy (the store lies on the
// state folder's file system; a file on another one is copied). An index,
// ".quorvel/versions/index.jsonl", holds one JSON line per version: its sync
// path, the stored file's name, the time it was kept (Unix milliseconds),
// its size and content hash, what replaced it and that content's hash. The
// store is no part of the sync state: the scan and the watcher skip the
// state folder, so a version never makes a file look present or absent.
//
// Versions older than the age limit go first at each keep, then the oldest
// until the store fits its size bound; a bound of 0 keeps nothing.
//
// Thread-safety: keep() may run on several threads at once (a mutex guards
// the index); one process writes a store at a time (the daemon), others may
// read the index meanwhile (readVersionIndex skips a line being written).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/local/contained_dir.h"

namespace quorvel {

// What replaced a kept version.
enum class VersionReason {
  Download,  // a download from the server
  Deleted,   // a deletion on the server
  Conflict,  // a conflict's resolution
};
// "download", "deleted", "conflict": the index's words.
std::string_view versionReasonName(VersionReason reason);

struct VersionLimits {
  std::chrono::seconds maxAge = std::chrono::days(30);
  // none: 10% of the store's file system or 5 GiB, whichever is less.
  // 0: versions are off.
  std::optional<int64_t> maxBytes;
};

inline constexpr int64_t kDefaultVersionsCap = int64_t{5} << 30;

struct VersionRecord {
  std::string path;    // sync path
  std::string stored;  // file name in the store
  int64_t timeMs = 0;  // when it was kept
  int64_t size = 0;
  std::string hash;  // its content hash, when known
  VersionReason reason = VersionReason::Download;
  std::string replacedBy;  // the hash of the content that took its name; empty for a deletion
  bool operator==(const VersionRecord&) const = default;
};

// The store's directory for a sync directory.
std::string versionStoreDir(const std::string& syncDir);
// The versions the index lists, oldest first; none when there is no index.
// A line that cannot be read is skipped. Fails when the index cannot be read.
Result<std::vector<VersionRecord>> readVersionIndex(const std::string& syncDir);

class VersionStore {
 public:
  // Reads nothing until the first keep.
  VersionStore(std::string syncDir, VersionLimits limits, Clock& clock);
  VersionStore(const VersionStore&) = delete;
  VersionStore& operator=(const VersionStore&) = delete;

  // Whether keep() keeps anything (a size bound of 0 turns versions off).
  bool enabled() const { return !limits_.maxBytes || *limits_.maxBytes > 0; }

  // Keeps the regular file `name` of dir as a version of syncPath, then
  // prunes. A name that holds no regular file keeps nothing. Fails when the
  // store or its index cannot be written; the file stays as it was.
  Result<> keep(const ContainedDir& dir, const std::string& name, std::string_view syncPath,
                std::string_view hash, std::string_view replacedBy, VersionReason reason);

  // The versions held, oldest first (reads the index on first use).
  Result<std::vector<VersionRecord>> records();

 private:
  Result<> loadLocked();
  int64_t byteBoundLocked() const;
  Result<> pruneLocked();

  std::string syncDir_;
  std::string dir_;
  VersionLimits limits_;
  Clock& clock_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<VersionRecord> records_;  // oldest first
  int64_t total_ = 0;
  int64_t bound_ = 0;  // the size bound, once loaded
};

}  // namespace quorvel
