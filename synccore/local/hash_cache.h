// The content hashes of local files as last read, so that a scan reads only
// the files that may have changed since.
//
// An entry is keyed by what changes whenever a file's content can have
// changed: its size, modification time in nanoseconds, inode and change
// time (ctime cannot be set back by a program). An entry is trusted only
// when the file's modification time lies clearly before the moment it was
// hashed: a file written within kRacyWindow of its hashing may have changed
// again within the same timestamp tick (racily clean), and is read again.
//
// The cache lives in the sync directory's state folder. A cache file that
// cannot be read whole (damaged, cut short, of another format) is dropped
// and rebuilt, never trusted in part.
//
// Not thread-safe: one owner thread (the engine loop's).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel {

inline constexpr std::chrono::seconds kRacyWindow{2};

// What a file's metadata says of its content.
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
  int64_t ctimeNs = 0;

  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

class HashCache {
 public:
  // The cache file of syncDir (<syncDir>/.quorvel/hash_cache); nothing read yet.
  explicit HashCache(const std::string& syncDir);

  // Reads the cache file. A missing or unreadable one leaves the cache empty.
  void Load();
  // Writes the cache file atomically when entries changed since it was read
  // or written; entries of paths not seen since the last Prune are gone.
  Result<> Save();

  // The hash of the file at path when its stamp is the one recorded and the
  // entry is not racily clean.
  std::optional<std::string> Lookup(const std::string& path, const FileStamp& stamp) const;
  // Records the hash just read for path, hashed at hashedAt.
  void Put(const std::string& path, const FileStamp& stamp, const std::string& hash,
           std::chrono::system_clock::time_point hashedAt = std::chrono::system_clock::now());
  // Reads again, until deadline, the files whose entries were racily clean
  // when put but whose modification time now lies clearly in the past, so
  // that the next start trusts them: after an import, rather than at the
  // next start, which would read them all. A file whose stamp changed keeps
  // its untrusted entry.
  void Settle(std::chrono::steady_clock::time_point deadline);
  // Starts a full scan: the entries not looked up or put from now until the
  // next Save are dropped by it.
  void Prune();

  size_t size() const { return entries_.size(); }
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    FileStamp stamp;
    int64_t hashedAtNs = 0;
    std::string hash;
    mutable bool seen = true;
  };

  const std::string syncDir_;
  const std::string path_;
  std::map<std::string, Entry> entries_;
  bool dirty_ = false;
  bool pruning_ = false;
};

}  // namespace quorvel
