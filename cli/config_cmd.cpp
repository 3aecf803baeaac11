// `quorvel config get|set|unset|list`: shows and changes the keys of
// ~/.quorvel/config.json as the key table (cli/config_keys.h) describes
// them, and tells a running daemon of a change it takes at once.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/config_keys.h"
#include "cli/control_client.h"
#include "cli/output.h"

namespace quorvel::cli {

namespace {

Error usage(std::string_view what) {
  return errorf("{} (see 'quorvel config --help')", what);
}

// The pointer leads into the constant key table, so it stays valid after the call and callers may
// bind a reference to it.
Result<const ConfigKey*> keyNamed(std::string_view name) {
  const ConfigKey* key = findConfigKey(name);
  if (key == nullptr) return fail(unknownKeyError(name));
  return key;
}

// Tells the running daemon, if one runs, that the file changed, and says
// when the change applies.
void tellDaemon(const ConfigKey& key) {
  const std::optional<pid_t> pid = isDaemonRunning();
  // Without a daemon nothing more is printed, and the output of set or unset is the "key = value"
  // line alone.
  if (!pid) return;
  if (key.takesEffect == KeyTakesEffect::nextStart) {
    printOut(
        fmt::format("The running daemon uses the new {} from its next start ('quorvel stop', "
                    "then 'quorvel start').\n",
                    key.name));
    return;
  }
  // The file is already saved here, so a daemon that does not answer costs only a warning and the
  // command still succeeds.
  if (auto answer = askDaemon(OrderedJson{{"op", "config-changed"}}, kQuickAnswerWait); !answer) {
    printErr(
        fmt::format("Warning: the running daemon was not told ({}); it uses the new {} from "
                    "its next start\n",
                    unansweredError(std::move(answer).error(), *pid, kQuickAnswerWait), key.name));
    return;
  }
  printOut("The running daemon uses it now.\n");
}

Result<> change(const Args& operands, bool set) {
  const std::string_view action = set ? "set" : "unset";
  // The counts include the action itself: "set max_upload_rate 2M" has 3 operands, "unset
  // max_upload_rate" has 2.
  const size_t wanted = set ? 3 : 2;
  if (operands.size() < 2)
    return fail(usage(fmt::format("'quorvel config {}' needs a key", action)));
  // Only set gets here: unset wants 2 operands, and fewer than 2 were refused above.
  if (operands.size() < wanted) {
    return fail(usage(fmt::format("'quorvel config set {}' needs a value", operands[1])));
  }
  if (operands.size() > wanted) {
    return fail(usage(fmt::format("unexpected argument \"{}\"", operands[wanted])));
  }
  const ConfigKey& key = *QV_TRY(keyNamed(operands[1]));
  // A null function in the table marks a key that cannot be changed here; calling it unchecked
  // would crash.
  if ((set && key.set == nullptr) || (!set && key.unset == nullptr)) {
    return fail(errorf("{} cannot be {} with 'quorvel config': {}", key.name, set ? "set" : "unset",
                       key.setBy.empty() ? "it has no default" : key.setBy));
  }
  // The whole configuration is loaded and saved again, so the other keys, the token among them,
  // survive the change. A damaged file ends the command before anything is written.
  ClientConfig config = QV_TRY(LoadConfig());
  if (set) {
    // The setter works on the copy in memory, so a refused value leaves the file as it was.
    if (auto checked = key.set(config, operands[2]); !checked) {
      return fail(errorf("invalid value \"{}\" for {}: {}", operands[2], key.name,
                         checked.error().message()));
    }
  } else {
    key.unset(config);
  }
  // Saving comes before telling the daemon, because the message names no key or value: the file
  // has to hold the new one by then.
  QV_TRY(SaveConfig(config));
  // Printed from the stored value, not from what was typed: "2m" comes out as "2M".
  printOut(fmt::format("{} = {}\n", key.name, key.show(config)));
  tellDaemon(key);
  return {};
}

}  // namespace

Result<> ConfigCmd(const Args& args) {
  const Args operands = commandOperands(*findCommand("config"), args);
  // The empty action avoids indexing an empty list; it matches no name below and falls to the last
  // error.
  const std::string_view action = operands.empty() ? "" : std::string_view(operands[0]);
  if (action == "set" || action == "unset") return change(operands, action == "set");
  if (action == "get") {
    if (operands.size() < 2) return fail(usage("'quorvel config get' needs a key"));
    if (operands.size() > 2)
      return fail(usage(fmt::format("unexpected argument \"{}\"", operands[2])));
    const ConfigKey& key = *QV_TRY(keyNamed(operands[1]));
    const ClientConfig config = QV_TRY(LoadConfig());
    printOut(key.show(config) + "\n");
    return {};
  }
  if (action == "list") {
    if (operands.size() > 1)
      return fail(usage(fmt::format("unexpected argument \"{}\"", operands[1])));
    const ClientConfig config = QV_TRY(LoadConfig());
    std::string text;
    for (const ConfigKey& key : configKeys())
      text += fmt::format("{} = {}\n", key.name, key.show(config));
    printOut(text);
    return {};
  }
  return fail(usage(fmt::format(
      "unknown action \"{}\" for 'quorvel config': use get, set, unset or list", action)));
}

}  // namespace quorvel::cli
