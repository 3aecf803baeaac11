// The local view of the sync directory: which files take part in sync
// (ignore rules), what their content is (hashFile) and the walk that scans
// the whole directory (scanLocalFiles).
//
// The scan walks depth-first in byte order of names, never follows a
// symbolic link into a directory (a link to a file is hashed through to its
// target; any other link is left out with a warning, unsynced_link.h),
// skips the ignored directories and files, and leaves out what it cannot
// read. Only regular files are hashed: a FIFO or device would block
// the walk or never end. Names that are not valid UTF-8 are left out with a
// warning (name_encoding.h).
//
// Thread-safe: no function keeps shared state. FileHasher objects are for
// one thread at a time. hashFile returns the file system's error; the scans
// never fail.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/ignore_rules.h"

namespace quorvel {

// Sync path ("/docs/a.txt") -> content hash (lower-case hex SHA-256).
using LocalFileHashes = std::map<std::string, std::string>;

// Lower-case hex SHA-256 of the file at path, streamed in large pieces. A
// link is followed; anything that is not a regular file is an error.
Result<std::string> hashFile(const std::string& path);

// Every syncable file below syncDir with its content hash. A directory that
// cannot be listed is not descended and a file that cannot be hashed is left
// out; a missing or unreadable syncDir gives an empty map.
LocalFileHashes scanLocalFiles(const std::string& syncDir);

// The scan with what it had to leave out. A caller that compares the scan
// with other views should not take a skipped path, or anything below a
// skipped directory, as deleted.
struct LocalScan {
  LocalFileHashes Files;
  // Sync paths of directories that could not be listed ("/" for syncDir
  // itself) and of files that could not be hashed, in walk order. A name
  // that is not valid UTF-8 comes with its server form (unless an entry of
  // that name exists too): the server's file there is its twin.
  std::vector<std::string> Skipped;
  // The symbolic links left out as not synced (unsynced_link.h), in walk
  // order, each with its reason; they are in Skipped too.
  struct Link {
    std::string path;
    std::string_view reason;
    bool operator==(const Link&) const = default;
  };
  std::vector<Link> Links;
};
// With a cache, a file whose entry is current is not read; the entries of
// files hashed are put in it, and those of files gone are dropped at its
// next save. With an ignore file (ignore_file.h), the paths it ignores are
// left out as if they did not exist, and ignored directories not entered.
class HashCache;
class IgnoreFile;
LocalScan scanLocalTree(const std::string& syncDir, HashCache* cache = nullptr,
                        const IgnoreFile* ignore = nullptr);
// Takes each file the scan hashes: its sync path and content hash.
using ScanSink = std::function<void(const std::string& path, std::string hash)>;
// scanLocalTree that hands each file to sink as it is found, in walk order
// (not path order), instead of collecting them: the result's Files stay
// empty, so the caller need not hold the scan and its own form at once.
LocalScan scanLocalTreeInto(const ScanSink& sink, const std::string& syncDir,
                            HashCache* cache = nullptr, const IgnoreFile* ignore = nullptr);

// The symbolic links not synced below the directory dirPath (a sync path,
// "/" for syncDir itself), found by the scan's walk and rules without
// reading any file; they are warned about like the scan's. A directory
// that cannot be opened has none.
std::vector<LocalScan::Link> unsyncedLinksBelow(const std::string& syncDir,
                                                const std::string& dirPath,
                                                const IgnoreFile* ignore = nullptr);

// The last element of a path, trailing slashes ignored ("/a/b/" -> "b").
std::string_view lastPathElement(std::string_view path);

// The sync path of `name` inside the directory whose sync path is `dir`
// ("/" for the sync directory itself).
std::string childSyncPath(std::string_view dir, std::string_view name);

// --- pieces shared with the local Merkle tree ---------------------------------

// Hashes many files in a row with one digest context and one read buffer.
// Not thread-safe; use one per thread.
class FileHasher {
 public:
  FileHasher();
  // The file `name` inside the open directory dirFd (or a path when dirFd is
  // AT_FDCWD). dirPath only serves error messages.
  Result<std::string> hashAt(int dirFd, const std::string& name, std::string_view dirPath);
  Result<std::string> hash(const std::string& path);

 private:
  Result<std::string> hashOpen(int fd, std::string_view path);

  Sha256 sha_;
  // Page-aligned: the kernel copies into a buffer that starts inside a page
  // several times slower.
  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeBuffer> buf_;
};

// An open directory, read once; owns its descriptor.
class LocalDir {
 public:
  enum class Kind { Directory, Regular, Symlink, Special, Unknown };
  struct Entry {
    std::string name;
    Kind kind;
  };

  // Opens path, following a link at path itself (the sync directory may be a
  // link).
  static Result<LocalDir> open(const std::string& path);
  // Opens the subdirectory `name`, never through a symbolic link.
  Result<LocalDir> openChild(const std::string& name) const;

  LocalDir(LocalDir&& other) noexcept;
  LocalDir& operator=(LocalDir&&) = delete;
  ~LocalDir();

  const std::string& path() const { return path_; }
  int fd() const;
  // The entries except "." and "..", sorted by name in byte order. Entries
  // whose kind cannot be determined come back as Kind::Unknown.
  Result<std::vector<Entry>> entries();

 private:
  LocalDir(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  // Takes over a descriptor from open/openat; fd < 0 gives openErrno's error.
  static Result<LocalDir> adopt(int fd, int openErrno, std::string path);

  DIR* dir_;
  std::string path_;
};

}  // namespace quorvel
