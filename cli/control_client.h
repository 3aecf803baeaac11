// The commands' side of the control socket (cli/control_socket.h): asks the
// running daemon one question and gives its answer.
//
// Functions, no state; thread-safe.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/json.h"
#include "cli/daemon_status.h"

namespace quorvel::cli {

// How long a command waits for the daemon's answer. Explaining a path hashes
// its file, which takes a while for a big one.
inline constexpr std::chrono::seconds kAnswerWait{30};

// Sends request to the daemon on controlSocketPath() and returns its
// answer's fields (with "ok" true). Fails with "the daemon does not answer:
// ..." when nobody listens or no whole answer comes in time, and with the
// daemon's own error text when it refused the request.
Result<Json> askDaemon(const OrderedJson& request);

// The daemon's status (cli/daemon_status.h), asked as askDaemon does;
// fails as it does, and when the answer holds no readable status.
Result<DaemonStatus> askDaemonStatus();

// The error for a command that needs the daemon when none runs: "no daemon
// running. Run 'quorvel start' first".
Error noDaemonError();

}  // namespace quorvel::cli
