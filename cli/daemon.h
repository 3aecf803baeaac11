// Daemon control: the start and stop commands (Start, Stop in
// cli/commands.h) and the daemon's main routine.
//
// `quorvel start` launches this executable again as `start --foreground`,
// detached in a session of its own; that process is the daemon. It records
// its id in the PID file, runs the sync engine until SIGINT or SIGTERM, then
// stops the engine (which saves the state) and removes the PID file.
// It holds the daemon lock (cli/daemon_lock.h) for its whole life, so a
// second daemon on the same configuration cannot start, whichever copy of
// the program it comes from. `quorvel stop` sends SIGTERM to the lock's
// holder and returns once the lock is free, that is once the daemon's
// process has ended (at most 10 s; past that it fails). Only the daemon
// writes and removes its PID file.
//
// From the engine's first cycle on, the daemon answers its user's commands
// (status, pause, resume, why) on the control socket ~/.quorvel/daemon.sock
// (cli/control_server.h). The progress of long transfers is shown on one
// updating line when standard output is a terminal, else logged
// (cli/progress_line.h).
//
// `quorvel start --confirm-deletions` (with or without --foreground) is the
// user's one-shot confirmation of a mass deletion that the sync cycle held
// back (synccore/engine/deletion_guard.h): the daemon's first cycle carries it out.
// The option travels to the detached daemon; it is never stored.
//
// Each function runs once per process on its main thread. Failures come back
// as errors for the dispatcher to print.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/config.h"
#include "cli/start_report.h"

namespace quorvel::cli {

// What `start` passes on to the daemon.
struct DaemonOptions {
  bool confirmDeletions = false;  // "--confirm-deletions"
};

// The absolute path of the running program (/proc/self/exe): what the
// daemon and the user service run.
Result<std::string> executablePath();

// Starts the daemon process (new session, standard streams on /dev/null, this
// process's environment and working directory, a start report pipe) and
// waits for its word (cli/start_report.h), at most 60 s. Prints "Quorvel
// daemon started (PID n)" once the daemon has begun to sync; fails with the
// daemon's own error when it could not start. Without a word in time it
// warns and prints the started line: the daemon still runs.
Result<> startDaemon(const DaemonOptions& options = {});

// The daemon's main routine: runs the engine for config in this process until
// SIGINT or SIGTERM. Fails with "sync engine start failed: ..." when the
// engine cannot start, after logging it (the PID file is then left behind,
// naming a process that has ended). Tells report "started" once the
// engine's start is past every step that can fail (the first sync cycle
// then runs); the caller reports failures.
Result<> runForeground(const ClientConfig& config, const DaemonOptions& options,
                       StartReport& report);

}  // namespace quorvel::cli
