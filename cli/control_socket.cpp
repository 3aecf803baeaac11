/*
 * Opens both ends of a Unix stream socket and moves single lines over it under a deadline.
 * Listening and connecting share one address builder, which takes a detour through an open
 * directory when the path is too long. Reading and writing try the system call first and wait in
 * poll only when it would block, so data that is ready never depends on the time left. Reading can
 * also be cut short by a second descriptor, while writing cannot.
 */
#include "cli/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/syncpath.h"
#include "cli/config.h"

namespace quorvel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// A socket address for a path; dir keeps the directory open while the
// address goes through it.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
  UniqueFd dir;
};

Result<SocketAddress> socketAddress(const std::string& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string name = path;
  // The terminating zero must fit as well, so with 108 bytes a path of 107 characters is the
  // longest used directly.
  if (name.size() >= sizeof a.addr.sun_path) {
    const std::string dir = parentDir(path);
    a.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir.valid()) return fail(Error::fromErrno(fmt::format("open {}", dir), errno));
    // With descriptor 5 the name is /proc/self/fd/5/daemon.sock, 27 characters whatever the
    // directory's length. It resolves only while a.dir is open, so the caller must keep the whole
    // SocketAddress until bind or connect has returned.
    name = fmt::format("/proc/self/fd/{}/{}", a.dir.get(), pathBase(path));
    if (name.size() >= sizeof a.addr.sun_path) {
      return fail(errorf("socket name too long: {}", pathBase(path)));
    }
  }
  std::memcpy(a.addr.sun_path, name.c_str(), name.size() + 1);
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return a;
}

int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, since poll would take that as waiting forever. The cap keeps the value within
  // int: with 90 s left, poll waits 60 s and waitFor's loop then waits for the rest.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until fd is ready for events, wakeFd is readable, or the deadline.
Result<> waitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, msLeft(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    // Comes before the check of fd, so a stop is noticed even when data is ready too.
    if (wakeFd >= 0 && fds[1].revents != 0) return fail(Error("stopped", Errc::stopped));
    // Hang-ups and errors count as ready as well; the caller's next recv or send then finds out
    // which it was.
    if (fds[0].revents != 0) return {};
    if (Clock::now() >= deadline) return fail(Error("timed out", Errc::timed_out));
  }
}

}  // namespace

std::string controlSocketPath() {
  return joinPath(configDir(), "daemon.sock");
}

Result<UniqueFd> listenControlSocket(const std::string& path) {
  SocketAddress a = QV_TRY(socketAddress(path));
  // bind fails on a path that already exists, even when nobody listens there. A missing file is
  // the normal case after an orderly stop.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(fmt::format("remove stale {}", path), errno));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(Error::fromErrno("create socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.size) != 0) {
    return fail(Error::fromErrno(fmt::format("bind {}", path), errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return fail(Error::fromErrno(fmt::format("chmod {}", path), err));
  }
  if (::listen(fd.get(), 16) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(Error::fromErrno(fmt::format("listen on {}", path), err));
  }
  return fd;
}

Result<UniqueFd> connectControlSocket(const std::string& path) {
  SocketAddress a = QV_TRY(socketAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("create socket", errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::fromErrno(fmt::format("connect to {}", path), errno));
  // Switched only after connecting: on a non-blocking Unix socket, connect fails with EAGAIN when
  // the listener's queue is full instead of waiting for room.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(Error::fromErrno("set socket non-blocking", errno));
  }
  return fd;
}

Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return fail(Error::fromErrno("read peer credentials", errno));
  }
  return cred.uid;
}

Result<> checkPeer(uid_t peer, uid_t own) {
  if (peer == own) return {};
  return fail(
      errorf("connection from user {} refused: the daemon of user {} answers its own user only",
             peer, own));
}

Result<std::string> readLine(int fd, size_t maxBytes, Clock::time_point deadline, int wakeFd) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      const size_t before = line.size();
      line.append(buf, static_cast<size_t>(n));
      // Earlier chunks held no line break, so the search starts at the new bytes. Whatever follows
      // the break in the same chunk is dropped, as a connection carries one line each way.
      const size_t end = line.find('\n', before);
      if (end != std::string::npos && end <= maxBytes) {
        line.resize(end);
        return line;
      }
      // Also catches a line break that came too late: with maxBytes 10, a break at index 10 ends a
      // valid line of 10 bytes, while one at index 11 is refused here.
      if (line.size() > maxBytes) {
        return fail(errorf("line too long (more than {} bytes)", maxBytes));
      }
      continue;
    }
    if (n == 0) return fail(Error("connection closed before a whole line came", Errc::eof));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno("read", errno));
    QV_TRY(waitFor(fd, POLLIN, deadline, wakeFd));
  }
}

Result<> writeAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // send may take only part of the text; the loop goes on with the rest.
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno("write", errno));
    QV_TRY(waitFor(fd, POLLOUT, deadline, -1));
  }
  return {};
}

}  // namespace quorvel::cli
