// Giving staged content its name: replacing what a name holds only when
// it holds no local edit, or taking a free name only.
#include "synccore/local/placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fileutil.h"
#include "synccore/local/diff.h"
#include "synccore/local/staged_file.h"

namespace quorvel {

namespace {

// The process's umask, read without changing it (umask() would change it for
// every thread for a moment). The daemon never changes its umask, so it is
// read once.
mode_t processUmask() {
  static const mode_t mask = [] {
    auto status = readFile("/proc/self/status");
    if (status) {
      const auto at = status->find("\nUmask:");
      if (at != std::string::npos) {
        return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8) & 0777);
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

mode_t newFileMode() {
  return kNewFileMode & ~processUmask();
}

std::function<void(NamingMoment)>& namingHook() {
  static std::function<void(NamingMoment)> hook;
  return hook;
}

}  // namespace

void TEST_setNamingHook(std::function<void(NamingMoment)> hook) {
  namingHook() = std::move(hook);
}

Error localEditError(std::string_view syncPath) {
  return errorf("{} changed locally since it was last synced; left in place", syncPath);
}

Result<> checkUnchanged(const ContainedDir& dir, const std::string& name,
                        const std::vector<std::string>& allowed, std::string_view syncPath) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("stat " + joinPath(dir.path(), name), errno));
  }
  FileHasher hasher;
  auto hash = hasher.hashAt(dir.fd(), name, dir.path());
  if (!hash) return fail(wrapf(std::move(hash).error(), "check local file {}", syncPath));
  if (std::find(allowed.begin(), allowed.end(), *hash) != allowed.end()) return {};
  return fail(localEditError(syncPath));
}

int StagedFile::linkUnnamed(int dirFd, const std::string& name) const {
  // Linking the descriptor itself spares the walk through /proc; the kernel
  // allows it to some processes only (with CAP_DAC_READ_SEARCH, or newer
  // kernels to the file's opener), and refuses the others with ENOENT or
  // EPERM, which then link the descriptor's path for good.
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (::linkat(fd_.get(), "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    direct.store(false, std::memory_order_relaxed);
  }
  const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
  return ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

Result<> StagedFile::checkBeforeNaming(std::string_view syncPath) const {
  if (namingHook()) namingHook()(NamingMoment::Before);
  return dir_.checkInPlace(syncPath);
}

Result<> StagedFile::checkNewName(const std::string& name, std::string_view syncPath) {
  if (namingHook()) namingHook()(NamingMoment::After);
  auto inPlace = dir_.checkInPlace(syncPath);
  if (inPlace) return {};
  // The directory was swapped between the check and the name: the name is
  // in the directory the descriptor leads to, wherever that is now. It goes
  // again only while it holds the very file placed, not one that took the
  // name since; should the removal fail, the file stays as any file of the
  // user's there, for a scan to find.
  struct stat mine, there;
  if (::fstat(fd_.get(), &mine) == 0 &&
      ::fstatat(dir_.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
    ::unlinkat(dir_.fd(), name.c_str(), 0);
  }
  // The temporary name went with the rename or link: nothing is left to
  // remove but the record.
  tempName_.clear();
  unnamed_ = false;
  fd_.reset();
  removeRecord();
  return inPlace;
}

Result<> StagedFile::replace(const std::string& name, const std::vector<std::string>& allowed,
                             std::string_view syncPath, DirFlush flush, const KeepReplaced* keep) {
  if (unnamed_) {
    // A free name takes the file as it is; a taken one is checked and
    // replaced by a rename, as for a named file.
    QV_TRY(checkBeforeNaming(syncPath));
    if (linkUnnamed(dir_.fd(), name) == 0) {
      QV_TRY(checkNewName(name, syncPath));
      return placed(flush);
    }
    if (errno != EEXIST) {
      return fail(Error::fromErrno(
          fmt::format("link {} {}", tempPath(), joinPath(dir_.path(), name)), errno));
    }
    QV_TRY(nameUnnamed());
  }
  std::vector<std::string> replaceable = allowed;
  replaceable.push_back(digest_);
  QV_TRY(checkUnchanged(dir_, name, replaceable, syncPath));

  mode_t mode = newFileMode();
  struct stat st;
  const bool taken = ::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(fd_.get(), mode) != 0) return fail(Error::fromErrno("chmod " + tempPath(), errno));
  QV_TRY(checkBeforeNaming(syncPath));
  if (keep && *keep && taken && S_ISREG(st.st_mode)) (*keep)(dir_, name, syncPath, digest_);
  if (::renameat(tempDirFd(), tempName_.c_str(), dir_.fd(), name.c_str()) != 0) {
    return fail(Error::fromErrno(
        fmt::format("rename {} {}", tempPath(), joinPath(dir_.path(), name)), errno));
  }
  // A rename over a file cannot be taken back, since the file it replaced is
  // gone: for it the check before is the guard (and what it replaced held
  // content the caller allowed). A name that was free is checked again.
  if (!taken) QV_TRY(checkNewName(name, syncPath));
  return placed(flush);
}

Result<StagedFile::Placed> StagedFile::placeNew(const std::string& name,
                                                const std::string& expectedHash) {
  const std::string target = joinPath(dir_.path(), name);
  const std::string syncPath = childSyncPath("/" + dir_.relDir(), name);
  int rc;
  if (unnamed_) {
    QV_TRY(checkBeforeNaming(syncPath));
    rc = linkUnnamed(dir_.fd(), name);
  } else {
    if (::fchmod(fd_.get(), newFileMode()) != 0) {
      return fail(Error::fromErrno("chmod " + tempPath(), errno));
    }
    QV_TRY(checkBeforeNaming(syncPath));
    const int from = tempDirFd();
    rc = ::renameat2(from, tempName_.c_str(), dir_.fd(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link refuses an existing name
      // just as well.
      rc = ::linkat(from, tempName_.c_str(), dir_.fd(), name.c_str(), 0);
      if (rc == 0) ::unlinkat(from, tempName_.c_str(), 0);
    }
  }
  if (rc == 0) {
    QV_TRY(checkNewName(name, syncPath));
    QV_TRY(placed());
    return Placed::Written;
  }
  if (errno != EEXIST) {
    return fail(Error::fromErrno(fmt::format("rename {} {}", tempPath(), target), errno));
  }
  struct stat st;
  if (::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    FileHasher hasher;
    auto hash = hasher.hashAt(dir_.fd(), name, dir_.path());
    if (hash && *hash == expectedHash) return Placed::AlreadyThere;
  }
  return Placed::Occupied;
}

Result<> StagedFile::placed(DirFlush flush) {
  tempName_.clear();
  const bool wasUnnamed = std::exchange(unnamed_, false);
  // The rename or link has changed the file's ctime: its stamp is read
  // after it.
  struct stat st;
  if (::fstat(fd_.get(), &st) == 0) {
    // A default ACL of the state folder may have given an unnamed file
    // another mode than a new file gets.
    if (wasUnnamed && (st.st_mode & 07777) != newFileMode() &&
        (::fchmod(fd_.get(), newFileMode()) != 0 || ::fstat(fd_.get(), &st) != 0)) {
      return fail(Error::fromErrno("chmod new file in " + dir_.path(), errno));
    }
    placedStamp_ = stampOf(st);
  }
  fd_.reset();
  removeRecord();
  // The target directory holds the new name; the state folder's loss of the
  // temporary name needs no flush (a leftover is removed at the next start).
  if (flush == DirFlush::Now && ::fsync(dir_.fd()) != 0) {
    return fail(Error::fromErrno("sync " + dir_.path(), errno));
  }
  return {};
}

}  // namespace quorvel
