// `quorvel pause` and `quorvel resume`: asked of the running daemon through
// its control socket. The daemon keeps the pause in the sync directory's
// state folder, so that it lasts across restarts until resumed.
#include <string>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/output.h"

namespace quorvel::cli {

namespace {

Result<> setPaused(bool pause) {
  if (!isDaemonRunning()) return fail(noDaemonError());
  QV_TRY(askDaemon(OrderedJson{{"op", pause ? "pause" : "resume"}}));
  printOut(pause ? "Sync paused. Changes are noted and synced after 'quorvel resume'.\n"
                 : "Sync resumed.\n");
  return {};
}

}  // namespace

Result<> Pause(const Args&) {
  return setPaused(true);
}

Result<> Resume(const Args&) {
  return setPaused(false);
}

}  // namespace quorvel::cli
