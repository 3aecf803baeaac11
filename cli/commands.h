// The commands of the quorvel program. Each takes the arguments after the
// command word, prints its own output and returns an error for the
// dispatcher to print (after "Error: ", exit status 1).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::cli {

using Args = std::vector<std::string>;

Result<> Login(const Args& args);
Result<> Start(const Args& args);
Result<> Stop(const Args& args);
Result<> StatusCmd(const Args& args);
Result<> Logs(const Args& args);
Result<> Conflicts(const Args& args);
Result<> Service(const Args& args);
Result<> Pause(const Args& args);
Result<> Resume(const Args& args);
Result<> Why(const Args& args);
Result<> Activity(const Args& args);
Result<> Versions(const Args& args);
Result<> Restore(const Args& args);
Result<> Exclude(const Args& args);
Result<> Sync(const Args& args);
Result<> ConfigCmd(const Args& args);

}  // namespace quorvel::cli
