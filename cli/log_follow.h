// `quorvel logs -f`: follows the daemon's log file as it grows, across
// rotations, as `tail -F` does.
//
// followLogs runs until its stop token is set (never for the command, which
// the user ends with Ctrl+C); it keeps no shared state.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quorvel::cli {

struct FollowOptions {
  std::string path;  // the file to follow; empty: the current log file
  Clock* clock = &realClock();
  // Receives each passing line without its line break; prints it by default.
  std::function<void(std::string_view)> print;
  // Following ends when a stop is requested (never, by default).
  std::stop_token stop;
};
// Follows the current log file from its end, printing each new whole line
// that passes the level filter within about 200 ms. Waits for a missing file.
// Follows the path, not the first file, as `tail -F` does: when the file at
// the path is a new one (the old one rotated away) or shorter than what was
// read (cut), the rest of the old file is read and the new content from its
// start. A file replaced twice between two looks (200 ms) is missed.
// Returns an error only when the first open fails for another reason.
Result<> followLogs(std::string_view level, const FollowOptions& options = {});

}  // namespace quorvel::cli
