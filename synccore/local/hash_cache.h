// The content hashes of local files as last read, so that a scan reads only
// the files that may have changed since.
//
// An entry is keyed by what changes whenever a file's content can have
// changed: its size, modification time in nanoseconds, inode and change
// time (ctime cannot be set back by a program). A write in the same
// timestamp tick as the one before it leaves the stamp as it was, so an
// entry is trusted only when no write can have gone unseen since its
// stamp was taken:
//  - its modification time lies clearly (kRacyWindow) before the moment
//    the file was hashed; or
//  - its modification time lies before its change time: the file changed
//    in another way (a rename, a mode change) in a later tick than its last
//    write, so any write since gives it a later modification time. A
//    download placed by a rename is such a file from the start.
// Other entries (racily clean) are read again.
//
// The cache lives in the sync directory's state folder. A cache file that
// cannot be read whole (damaged, cut short, of another format) is dropped
// and rebuilt, never trusted in part.
//
// Thread-safe: one lock guards the entries, taken inside each operation
// only; Settle reads the files without it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // The cache file of syncDir (<syncDir>/.quorvel/hash_cache); nothing read
  // yet. racyWindow is kRacyWindow but in tests.
  explicit HashCache(const std::string& syncDir, std::chrono::nanoseconds racyWindow = kRacyWindow);

  // Reads the cache file. A missing or unreadable one leaves the cache empty.
  void Load();
  // Writes the cache file atomically when entries changed since it was read
  // or written; entries of paths not seen since the last Prune are gone.
  Result<> Save();

  // The hash of the file at path when its stamp is the one recorded and the
  // entry is trusted (see above).
  std::optional<std::string> Lookup(const std::string& path, const FileStamp& stamp) const;
  // The hash of the file that the entry of fromPath describes, now found at
  // another name with stamp: the same inode, size and modification time (a
  // rename changes only the change time), the entry trusted.
  std::optional<std::string> LookupMoved(const std::string& fromPath, const FileStamp& stamp) const;
  // The stamp recorded for path, trusted or not; none without an entry.
  std::optional<FileStamp> RecordedStamp(const std::string& path) const;
  // The paths whose recorded stamps name one of inodes (other names of a
  // file with several links), in path order. One pass over the entries.
  std::vector<std::string> PathsWithInodes(const std::set<uint64_t>& inodes) const;
  // Records the hash just read for path, hashed at hashedAt.
  void Put(const std::string& path, const FileStamp& stamp, const std::string& hash,
           std::chrono::system_clock::time_point hashedAt = std::chrono::system_clock::now());
  // Reads again, until deadline, the files whose entries are racily clean
  // when put but whose modification time now lies clearly in the past, so
  // that the next start trusts them: after an import, rather than at the
  // next start, which would read them all. A file whose stamp changed keeps
  // its untrusted entry.
  void Settle(std::chrono::steady_clock::time_point deadline);
  // Starts a full scan: the entries not looked up or put from now until the
  // next Save are dropped by it.
  void Prune();

  size_t size() const;
  const std::string& path() const { return path_; }

 private:
  // A hash as an entry holds it: the 32 bytes a SHA-256 in lower-case hex
  // stands for, or (any other text) the text itself. A cache of every file
  // holds one for each, and the bytes take no allocation of their own.
  class StoredHash {
   public:
    StoredHash() = default;
    explicit StoredHash(std::string_view hash);
    std::string str() const;
    bool operator==(std::string_view hash) const;

   private:
    std::array<uint8_t, 32> bytes_{};
    std::unique_ptr<std::string> text_;  // set for a hash that is not such hex
  };

  struct Entry {
    FileStamp stamp;
    int64_t hashedAtNs = 0;
    StoredHash hash;
    mutable bool seen = true;
  };

  // Whether an entry may be trusted while its file's stamp is unchanged.
  bool trusted(const Entry& e) const;
  void putLocked(const std::string& path, const FileStamp& stamp, const std::string& hash,
                 std::chrono::system_clock::time_point hashedAt);

  const std::string syncDir_;
  const std::string path_;
  const int64_t racyNs_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, Entry> entries_;
  bool dirty_ = false;
  bool pruning_ = false;
};

}  // namespace quorvel
