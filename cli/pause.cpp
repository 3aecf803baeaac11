// `quorvel pause` and `quorvel resume`: asked of the running daemon through
// its control socket. The daemon keeps the pause in the sync directory's
// state folder, so that it lasts across restarts until resumed.
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/output.h"

namespace quorvel::cli {

namespace {

Result<> setPaused(bool pause) {
  const std::optional<pid_t> pid = isDaemonRunning();
  if (!pid) return fail(noDaemonError());
  if (auto answer = askDaemon(OrderedJson{{"op", pause ? "pause" : "resume"}}, kQuickAnswerWait);
      !answer) {
    return fail(unansweredError(std::move(answer).error(), *pid, kQuickAnswerWait));
  }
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
