#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"

namespace quorvel::cli {

Result<> StatusCmd(const Args&) {
  ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) {
    fmt::print("Not logged in. Run 'quorvel login' first.\n");
    return {};
  }
  fmt::print("Account:  {}\n", config.Email);
  fmt::print("Server:   {}\n", config.ServerURL);
  fmt::print("Sync dir: {}\n", config.SyncDir);
  if (auto pid = isDaemonRunning()) {
    fmt::print("Daemon:   running (PID {})\n", *pid);
  } else {
    fmt::print("Daemon:   stopped\n");
  }
  return {};
}

}  // namespace quorvel::cli
