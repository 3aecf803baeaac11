/*
 * Writes a file through a temporary sibling that Commit renames over the target. A non-empty temp_
 * marks the temporary file as still owned, and the destructor unlinks it, which also cleans up
 * after each early error return.
 */
#include "synccore/state/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quorvel {

Result<AtomicFile> AtomicFile::Create(const std::string& path, const AtomicWriteOptions& options) {
  const std::string dir = parentDir(path);
  mode_t mode = options.newFileMode;
  if (options.keepExistingMode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  // The same directory keeps the rename within one file system.
  const std::string tmpl = joinPath(dir, options.tempPrefix + "XXXXXX" + options.tempSuffix);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps fills in the X characters in place, so it needs a writable, terminated buffer and the
  // suffix length to find them.
  UniqueFd fd(::mkstemps(name.data(), static_cast<int>(options.tempSuffix.size())));
  if (!fd.valid()) {
    return fail(Error::fromErrno(fmt::format("create temp file in {}", dir), errno));
  }
  AtomicFile file(path, std::string(name.data()), std::move(fd));
  // mkstemps creates the file with mode 0600; fchmod sets the wanted mode regardless of the umask.
  if (::fchmod(file.fd_.get(), mode) != 0) {
    return fail(Error::fromErrno(fmt::format("chmod {}", file.temp_), errno));
  }
  return file;
}

AtomicFile::AtomicFile(std::string path, std::string temp, UniqueFd fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}

// temp_ is emptied explicitly, or the moved-from object's destructor could unlink the new owner's
// file.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<> AtomicFile::Write(std::string_view data) {
  return writeAll(fd_.get(), data, temp_);
}

Result<> AtomicFile::Commit() {
  if (::fsync(fd_.get()) != 0) return fail(Error::fromErrno(fmt::format("sync {}", temp_), errno));
  // Released first, so the destructor does not close the descriptor a second time.
  if (::close(fd_.release()) != 0) {
    return fail(Error::fromErrno(fmt::format("close {}", temp_), errno));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return fail(Error::fromErrno(fmt::format("rename {} {}", temp_, path_), errno));
  }
  temp_.clear();
  return fsyncDir(parentDir(path_));
}

}  // namespace quorvel
