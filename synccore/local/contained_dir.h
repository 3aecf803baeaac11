// Keeping local file operations inside the sync directory.
//
// Paths that name local files come from the server, so a crafted or unlucky
// path must never reach outside the sync directory: neither lexically
// ("/../x") nor through a symbolic link inside the sync directory that
// points elsewhere (a directory "docs" that is a link to the user's home).
//
// resolveSyncTarget() checks a sync path both ways and splits it into the
// directory and name below the sync directory. ContainedDir opens such a
// directory one level at a time from the sync directory, creating missing
// levels relative to the already verified parent and verifying every level
// it opens, so that the descriptor it ends with is known to lie inside the
// sync directory whatever the file system does meanwhile. Callers then work
// relative to that descriptor (openat, renameat, unlinkat) and never follow
// a link at the last element.
//
// A level counts as inside when the kernel's name for the opened directory
// (/proc/self/fd) is the sync directory's or lies below it; symbolic links
// that stay inside the sync directory are fine.
//
// A descriptor keeps leading to its directory wherever the user moves it, so
// content placed through it after the user renamed the directory would land
// under the new name. checkInPlace() tells whether the path the directory was
// opened by still leads to it, and is asked right before every name is given.
//
// Thread-safe: no shared state. Failures are error values: refusals read
// "path traversal detected: <sync path>", everything else names the
// operation and path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvel {

// Where a sync path lives below the sync directory.
struct SyncTarget {
  std::string localPath;  // the sync directory joined with the cleaned path
  std::string relDir;     // its directory relative to the sync directory ("" for the top)
  std::string name;       // its last element ("" for the sync directory itself)
};

// The refusal for a sync path that would leave the sync directory.
Error traversalError(std::string_view syncPath);

// Checks the sync path relPath (a leading "/" is dropped) lexically and
// through the links among its existing parent directories; the parts that do
// not exist yet are fine. Fails with "resolve sync dir: %w" or "resolve path:
// %w" when an absolute path cannot be formed and with "path traversal
// detected: <relPath>" when the path would leave syncDir.
Result<SyncTarget> resolveSyncTarget(const std::string& syncDir, const std::string& relPath);
// The lexical half of resolveSyncTarget alone, for a caller that opens the
// target's directory with ContainedDir right away (which verifies every
// level it opens) and so needs no walk of its own.
Result<SyncTarget> splitSyncTarget(const std::string& syncDir, const std::string& relPath);

// An open directory inside the sync directory.
class ContainedDir {
 public:
  enum class Missing {
    Create,  // make missing levels, mode 0755 before the umask
    Fail,    // a missing level is an error (testable for ENOENT)
  };

  // Opens relDir ("a/b", "" for the sync directory itself) below syncDir.
  // With Create the sync directory itself is created too when missing.
  // syncPath is the path named in a refusal.
  static Result<ContainedDir> open(const std::string& syncDir, std::string_view relDir,
                                   Missing missing, std::string_view syncPath);

  // Another descriptor of the same directory, for a caller that places
  // several files in it one after another without walking again.
  Result<ContainedDir> duplicate() const;

  // Whether the path the directory was opened by (syncDir/relDir, links
  // followed as the walk followed them) still leads to this very directory
  // (the device and inode seen at open): one stat. Fails with
  // Errc::moved_meanwhile ("directory of <syncPath> moved meanwhile") when the
  // directory was moved, removed or replaced since it was opened, a link put
  // in its place included, and with "stat <path>: ..." when the path cannot be
  // looked at.
  Result<> checkInPlace(std::string_view syncPath) const;

  int fd() const { return fd_.get(); }
  // The directory's path as the caller named it, for messages.
  const std::string& path() const { return path_; }
  // The sync directory it lies in, and its path below it, as opened.
  const std::string& syncDir() const { return syncDir_; }
  const std::string& relDir() const { return relDir_; }

 private:
  ContainedDir(UniqueFd fd, std::string path, std::string syncDir, std::string relDir, dev_t dev,
               ino_t ino)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        syncDir_(std::move(syncDir)),
        relDir_(std::move(relDir)),
        dev_(dev),
        ino_(ino) {}

  UniqueFd fd_;
  std::string path_;  // also the path checkInPlace looks at
  std::string syncDir_;
  std::string relDir_;
  dev_t dev_;  // the directory as opened
  ino_t ino_;
};

}  // namespace quorvel
