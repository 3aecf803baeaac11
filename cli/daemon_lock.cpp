#include "cli/daemon_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fileutil.h"
#include "cli/config.h"

namespace quorvel::cli {

namespace {

std::mutex heldMu;
bool held = false;  // guarded by heldMu; the descriptor stays open until exit

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long the file gets
  return lock;
}

// The holder of a conflicting lock on fd, if any.
std::optional<pid_t> holderOf(int fd) {
  struct flock probe = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) {
    return std::nullopt;
  }
  return probe.l_pid;
}

}  // namespace

std::string daemonLockPath() {
  return joinPath(configDir(), "daemon.lock");
}

Error alreadyRunningError(pid_t pid) {
  return errorf("daemon already running (PID {}). Use 'quorvel stop' first", pid);
}

Result<> holdDaemonLock() {
  std::lock_guard guard(heldMu);
  if (held) return {};
  QV_TRY(makeDirs(configDir(), 0700));
  const std::string path = daemonLockPath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  // A holder that ends between the two calls frees the lock: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
      held = true;
      return {};
    }
    const int err = errno;
    if (err != EAGAIN && err != EACCES) {
      ::close(fd);
      return fail(Error::fromErrno(fmt::format("lock {}", path), err));
    }
    if (std::optional<pid_t> holder = holderOf(fd)) {
      ::close(fd);
      return fail(alreadyRunningError(*holder));
    }
  }
  ::close(fd);
  return fail(Error(fmt::format("lock {}: held by a process that cannot be named", path)));
}

std::optional<pid_t> daemonLockHolder() {
  std::lock_guard guard(heldMu);
  // This process is the daemon; opening the file here would drop the lock.
  if (held) return std::nullopt;
  const int fd = ::open(daemonLockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder = holderOf(fd);
  ::close(fd);
  if (holder == ::getpid()) return std::nullopt;
  return holder;
}

}  // namespace quorvel::cli
