// Small file helpers around POSIX calls, with errors that name the operation
// and path ("open /x: No such file or directory") and keep errno testable
// through Error::is().
//
// writeFileAtomic() replaces a file so that readers and a crash at any moment
// see either the whole old content or the whole new content: it writes a
// uniquely named temporary file in the same directory, flushes it, renames it
// over the target and flushes the directory. On failure the temporary file is
// removed and the old file is left as it was.
//
// All functions are thread-safe (no shared state).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

Result<std::string> readFile(const std::string& path);
// The lines of text that end in a line break, without it: a last line
// without one (still being written, or cut short) is left out. Views into
// text.
std::vector<std::string_view> completeLines(std::string_view text);
// readFile of the file name in the open directory dirFd (a link there is
// followed); path names the file in errors. st, when given, receives the
// state of the file read, taken once the read is done.
Result<std::string> readFileAt(int dirFd, const std::string& name, const std::string& path,
                               struct stat* st = nullptr);

struct AtomicWriteOptions {
  // Temporary name: <dir>/<tempPrefix><six random characters><tempSuffix>.
  std::string tempPrefix = ".tmp-";
  std::string tempSuffix = ".tmp";
  // Mode of a newly created file (before the umask is not applied: the mode
  // is set explicitly, as for a file created with this mode and umask 0).
  mode_t newFileMode = 0600;
  // Whether an existing target keeps its mode; otherwise newFileMode applies.
  bool keepExistingMode = true;
};
Result<> writeFileAtomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// Writes all of data to fd, again after a short write or EINTR; path names
// the file in the error.
Result<> writeAll(int fd, std::string_view data, const std::string& path);

// Appends data to the file at path in one write call (O_APPEND), creating
// the file with mode when it is absent. No fsync.
Result<> appendToFile(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory's entries (after a rename or create inside it).
Result<> fsyncDir(const std::string& dir);

// Creates dir and its missing parents with mode (applied before the umask);
// existing directories keep their mode.
Result<> makeDirs(const std::string& dir, mode_t mode);

// The parent directory of path ("." when it has none).
std::string parentDir(const std::string& path);

// Joins two path pieces with one "/" ("" + "x" gives "x").
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace quorvel

namespace quorvel {

// The user's home directory from HOME; empty when unset, so that paths built
// from it become relative to the working directory.
std::string homeDir();

}  // namespace quorvel

namespace quorvel {

// Writes data to path, truncating an existing file (which keeps its mode) or
// creating it with mode (before the umask). Not atomic.
Result<> writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace quorvel
