// `quorvel why <path>`: what the running daemon knows and would do about one
// path (SyncEngine::Explain), asked through its control socket.
//
// The path may be given as a sync path ("/docs/a.txt"), as an absolute path
// inside the sync directory, or relative: to the working directory when that
// lies inside the sync directory, else to the sync directory. An absolute
// path outside the sync directory that names a file of this machine, and no
// file of the sync directory, is refused as outside it.
//
// Output, one line each, values from the thirteenth column:
//   Path:        /docs/a.txt
//   Here:        <hash>, 12 B, modified <mtime>   (or "absent", "a directory")
//   Not synced:  3 symbolic links below it; ...   (a directory with such links)
//   Server:      <hash>, version 3                (or "absent", "a directory")
//   Last synced: <hash>, version 2                (or "never", "a directory")
//   Action:      upload
//   Why:         <the planner's reason>
//   Last error:  <text>                           (or "none")
//
// Pure functions and one command; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "synccore/engine/engine.h"

namespace quorvel::cli {

// The sync path for the argument arg, with the sync directory syncDir and
// the working directory cwd (both absolute). Fails for an empty argument and
// for a relative one that leads out of the sync directory.
Result<std::string> syncPathOf(std::string_view arg, const std::string& syncDir,
                               const std::string& cwd);

// The command's output for a report (see above).
std::string whyText(const PathReport& r);

}  // namespace quorvel::cli
