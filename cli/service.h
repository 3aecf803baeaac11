// `quorvel service install|uninstall`: the sync daemon as a systemd user
// service.
//
// install writes the user unit quorvel.service into the user's unit
// directory ($XDG_CONFIG_HOME/systemd/user, by default
// ~/.config/systemd/user): Type=notify (the daemon says READY=1 once its
// engine has started, cli/service_notify.h), ExecStart= this program's
// absolute path with `start --foreground`, Restart=on-failure, wanted by
// default.target. It replaces an older unit of that name (a program that
// moved) and prints the systemctl commands that load and start it.
// uninstall removes the unit file; it refuses while the service is enabled
// (a link to it in a *.wants or *.requires directory there), since
// `systemctl --user disable` needs the file to find those links.
//
// Neither calls systemctl nor touches the daemon lock: a daemon started by
// systemd holds the lock like any other.
//
// Functions of one command run; the paths depend on HOME and
// XDG_CONFIG_HOME only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::cli {

inline constexpr std::string_view kServiceUnitName = "quorvel.service";

// The user's systemd unit directory. XDG_CONFIG_HOME counts only when it is
// an absolute path, as systemd reads it. Fails when neither it nor HOME
// gives one.
Result<std::string> userUnitDir();

// text as one word of a unit's command line: in double quotes, with
// backslash, double quote and control characters escaped, "%" doubled
// (percent expansions) and "$" doubled (variables).
std::string quoteUnitWord(std::string_view text);

// The unit file that runs the daemon from the program at exe.
std::string serviceUnitText(std::string_view exe);

}  // namespace quorvel::cli
