// The daemon lock: one daemon per user configuration.
//
// The daemon holds a write lock on ~/.quorvel/daemon.lock (a POSIX record
// lock, fcntl F_SETLK) from before it writes its PID file until the process
// has ended; the kernel drops the lock only then, also after a crash or a
// kill. Whoever wants to know whether a daemon runs asks the lock, not the
// PID file and not the path of the running binary: a daemon started from
// another copy of the program (an installed one, a build tree's) is found
// all the same, and the lock's holder is the daemon's process id.
//
// The lock file is never removed and holds nothing. A POSIX lock is dropped
// when its process closes any descriptor of the file, so the holder never
// opens the file again: daemonLockHolder() answers from memory there.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel::cli {

// ~/.quorvel/daemon.lock.
std::string daemonLockPath();

// Takes the lock for the rest of this process's life, creating the per-user
// directory (0700) and the file (0600) when missing. Fails with "daemon
// already running (PID n). Use 'quorvel stop' first" when another process
// holds it. Calling it again once held succeeds at once.
Result<> holdDaemonLock();

// The process that holds the lock, other than this one; none when no
// process does or the file cannot be read.
std::optional<pid_t> daemonLockHolder();

// The error of a start refused because the daemon pid runs.
Error alreadyRunningError(pid_t pid);

}  // namespace quorvel::cli
