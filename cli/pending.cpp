// Commands that are not built yet answer with a clear error.
#include "cli/commands.h"

namespace quorvel::cli {

Result<> Start(const Args&) {
  return fail(Error("start is not available in this build yet"));
}
Result<> Stop(const Args&) {
  return fail(Error("stop is not available in this build yet"));
}

}  // namespace quorvel::cli
