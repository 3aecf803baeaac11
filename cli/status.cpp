#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/output.h"

namespace quorvel::cli {

Result<> StatusCmd(const Args& args) {
  // Documented in the help for the daemon's coming status report; refused
  // until then, so that a script never takes the text form for JSON.
  if (std::find(args.begin(), args.end(), "--json") != args.end()) {
    return fail(Error("'quorvel status --json' is not available in this version"));
  }
  ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) {
    printOut("Not logged in. Run 'quorvel login' first.\n");
    return {};
  }
  std::string text = fmt::format("Account:  {}\nServer:   {}\nSync dir: {}\n", config.Email,
                                 config.ServerURL, config.SyncDir);
  if (auto pid = isDaemonRunning()) {
    text += fmt::format("Daemon:   running (PID {})\n", *pid);
  } else {
    text += "Daemon:   stopped\n";
  }
  printOut(text);
  return {};
}

}  // namespace quorvel::cli
