// The daemon's control socket: a Unix stream socket, ~/.quorvel/daemon.sock,
// on which the running daemon answers the commands of its own user (status,
// pause, resume, why).
//
// Protocol: the client sends one request, a JSON object on one line
// ({"op":"status"}, {"op":"why","path":"/docs/a.txt"}), and reads one
// answer line: {"ok":true,...} or {"ok":false,"error":"<text>"}. Then the
// daemon closes the connection. A request line longer than
// kMaxRequestBytes is refused.
//
// Who may talk to it: the socket file is made 0600 in the 0700 per-user
// directory, and the daemon also checks each connection's peer credentials
// (peerUid), so that no other user, root included, steers it.
//
// Paths longer than a socket address holds (108 bytes) are reached through
// the directory's descriptor (/proc/self/fd/<n>/daemon.sock).
//
// Functions, no state; thread-safe. Writes never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvel::cli {

inline constexpr size_t kMaxRequestBytes = 64 * 1024;

// ~/.quorvel/daemon.sock.
std::string controlSocketPath();

// Listens on path: whatever file is there is removed first (the daemon lock
// makes the caller the only daemon, so a socket there is one a killed daemon
// left), the socket is bound, made 0600 and only then listens, so that no
// connection is taken before its mode is right. Non-blocking, close-on-exec.
Result<UniqueFd> listenControlSocket(const std::string& path);

// Connects to path; fails with std::errc::no_such_file_or_directory or
// std::errc::connection_refused when nobody listens there.
Result<UniqueFd> connectControlSocket(const std::string& path);

// The user of the process at the other end of the connected Unix socket fd,
// as it was when it connected (SO_PEERCRED).
Result<uid_t> peerUid(int fd);

// Whether a connection of user peer may steer the daemon of user own: only
// its own user may, root included in the refusal. Fails with "connection from
// user <peer> refused: the daemon of user <own> answers its own user only".
Result<> checkPeer(uid_t peer, uid_t own);

// Reads one line (without its line break) from fd, waiting until deadline.
// Fails with "line too long ..." once more than maxBytes came without a line
// break, with Errc::timed_out at the deadline, with Errc::eof when the peer
// closed first, and with Errc::stopped as soon as wakeFd (when not -1)
// becomes readable.
Result<std::string> readLine(int fd, size_t maxBytes,
                             std::chrono::steady_clock::time_point deadline, int wakeFd = -1);

// Writes all of text to fd, waiting until deadline; Errc::timed_out then.
Result<> writeAll(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::cli
