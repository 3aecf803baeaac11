// The commands' side of the control socket (cli/control_socket.h): asks the
// running daemon one question and gives its answer.
//
// Functions, no state; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/error.h"
#include "base/json.h"
#include "cli/daemon_status.h"

namespace quorvel::cli {

// How long a command waits for the daemon's answer. Explaining a path hashes
// its file, which takes a while for a big one.
inline constexpr std::chrono::seconds kAnswerWait{30};
// How long status, pause and resume wait: the daemon answers them from
// what it holds, at once, so a longer silence means it is stopped or hung.
inline constexpr std::chrono::seconds kQuickAnswerWait{3};

// Sends request to the daemon on controlSocketPath() and returns its
// answer's fields (with "ok" true). Fails with "the daemon does not answer:
// ..." when nobody listens or no whole answer comes within wait (then with
// Errc::timed_out as the cause), and with the daemon's own error text when
// it refused the request.
Result<Json> askDaemon(const OrderedJson& request, std::chrono::seconds wait = kAnswerWait);

// The daemon's status (cli/daemon_status.h), asked as askDaemon does with
// kQuickAnswerWait; fails as it does, and when the answer holds no
// readable status.
Result<DaemonStatus> askDaemonStatus();

// What a command says when the daemon with pid took its question but gave
// no answer within wait (err.is(Errc::timed_out)): "the daemon (PID <pid>)
// does not answer within <wait>s; ..." with what to do about it. Any other
// err comes back unchanged.
Error unansweredError(Error err, pid_t pid, std::chrono::seconds wait);

// The error for a command that needs the daemon when none runs: "no daemon
// running. Run 'quorvel start' first".
Error noDaemonError();

}  // namespace quorvel::cli
