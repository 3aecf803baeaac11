// `quorvel exclude add|remove|list`: this device's excludes
// (synccore/local/exclude_rules.h). The command edits the file itself, so it
// works without a daemon; a running daemon is told of the change through
// its control socket and takes it at once. Should it not answer, it still
// reads the rules again after its next sync cycle.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/output.h"
#include "synccore/local/exclude_rules.h"

namespace quorvel::cli {

namespace {

// Tells a running daemon that the excludes changed; a daemon that does not
// answer is told about on stderr, since the edit itself is done.
void tellDaemon() {
  const std::optional<pid_t> pid = isDaemonRunning();
  if (!pid) return;
  if (auto answer = askDaemon(OrderedJson{{"op", "excludes-changed"}}, kQuickAnswerWait); !answer) {
    const Error err = unansweredError(std::move(answer).error(), *pid, kQuickAnswerWait);
    printErr(fmt::format("Warning: {}; the daemon takes the change after its next sync\n",
                         err.message()));
  }
}

Result<> listExcludes(const std::string& syncDir) {
  const std::vector<std::string> patterns = QV_TRY(readExcludes(syncDir));
  if (patterns.empty()) {
    printOut("No excludes on this device.\n");
    return {};
  }
  std::string text;
  for (const std::string& p : patterns) text += p + '\n';
  printOut(text);
  return {};
}

}  // namespace

Result<> Exclude(const Args& args) {
  const ClientConfig config = QV_TRY(LoadConfig());
  QV_TRY(checkSyncDir(config));
  const CommandEntry& command = *findCommand("exclude");
  // The command table let one or two operands through.
  const Args operands = commandOperands(command, args);
  const std::string& action = operands.at(0);
  if (action == "list") {
    if (operands.size() != 1) {
      return fail(
          errorf("unexpected argument \"{}\" for 'quorvel exclude list' (see 'quorvel "
                 "exclude --help')",
                 operands[1]));
    }
    return listExcludes(config.SyncDir);
  }
  if (action != "add" && action != "remove") {
    return fail(
        errorf("unknown action \"{}\": use add, remove or list (see 'quorvel exclude "
               "--help')",
               action));
  }
  if (operands.size() != 2) {
    return fail(
        errorf("'quorvel exclude {}' needs a pattern (see 'quorvel exclude --help')", action));
  }
  const std::string& pattern = operands[1];
  if (action == "add") {
    if (!QV_TRY(addExclude(config.SyncDir, pattern))) {
      printOut(fmt::format("Already excluded on this device: {}\n", pattern));
      return {};
    }
    tellDaemon();
    printOut(fmt::format("Excluded on this device: {}\n", pattern));
    return {};
  }
  if (!QV_TRY(removeExclude(config.SyncDir, pattern))) {
    return fail(errorf("no exclude \"{}\" on this device (see 'quorvel exclude list')", pattern));
  }
  tellDaemon();
  printOut(fmt::format("No longer excluded on this device: {}\n", pattern));
  return {};
}

}  // namespace quorvel::cli
