// The daemon's word to systemd when it runs as the user service that
// `quorvel service install` sets up (Type=notify): "READY=1" once the sync
// engine has started, "STOPPING=1" when its shutdown begins. systemd names
// its socket in NOTIFY_SOCKET; without it (a daemon started by `quorvel
// start`, or from a terminal) both calls do nothing. Failures to send are
// ignored: they cannot stop the daemon from syncing.
//
// Thread-safe; the ready message is sent at most once per process.
#pragma once

namespace quorvel::cli {

void notifyReady();
void notifyStopping();

}  // namespace quorvel::cli
