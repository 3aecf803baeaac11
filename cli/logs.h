// `quorvel logs`: shows the last lines of the daemon's current log file
// (optionally only one level's), follows the file as it grows, or packs every
// log file, the sync state file and the configuration (token shortened) into
// a ZIP archive in the working directory for a support request.
//
// Options, read left to right after the command word (cli/command_table.h
// also takes "--lines=5", "-n5" and "--level=warn"):
//   -n, --lines <count>   lines to show (default 50); a negative count shows
//                         as many lines as its magnitude, like tail
//   -f, --follow          follow the current log file, across rotations
//   --level <level>       only lines holding level=<LEVEL>
//   --export              write quorvel-logs-YYYYMMDD-HHMMSS.zip
// An option that takes a value takes the next argument whatever it is; other
// arguments are ignored (the dispatcher warns of them). --export wins over
// --follow, which wins over showing. A level that begins no level's name
// (debug, info, warn, error; "err" begins error) gets a warning and, as it
// matches no line, shows nothing.
//
// The functions print to standard output and return errors for the
// dispatcher; they keep no shared state (followLogs runs until stopped).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <zip.h>

#include "base/clock.h"
#include "base/error.h"
#include "cli/commands.h"
#include "cli/log_follow.h"

namespace quorvel::cli {

inline constexpr long long kDefaultLogLines = 50;

struct LogsOptions {
  long long lines = kDefaultLogLines;
  bool follow = false;
  std::string level;  // empty: no filter
  bool exportArchive = false;

  bool operator==(const LogsOptions&) const = default;
};

LogsOptions parseLogsArgs(const Args& args);

// A count read from the start of text: leading white space, an optional sign
// and decimal digits, up to the first other character; clamped to the range
// of long long. Nothing when text does not begin with a number.
std::optional<long long> parseCount(std::string_view text);

// Whether level, letters compared without case, begins debug, info, warn
// or error; the empty level (no filter) does.
bool isLogLevelPrefix(std::string_view level);

// Whether line holds "level=" followed by level in upper case; an empty
// level matches every line.
bool matchesLevel(std::string_view line, std::string_view level);

// Prints the last n lines of the current log file that pass the level filter.
Result<> showLogs(long long n, std::string_view level);

// Writes the export archive, readable by the user alone (0600), and prints
// its name.
Result<> exportLogs(Clock& clock = realClock());

// Adds the file at srcPath as entry zipName, Deflate-compressed, keeping the
// file's modification time and mode. The file is read when the archive is
// written (zip_close); it is kept open until then.
Result<> addFileToZip(zip_t* archive, const std::string& srcPath, const std::string& zipName);

// The token as the export shows it: never the whole token. Empty stays
// empty, eight bytes or fewer become "...", longer ones their first eight
// bytes and "...".
std::string shortenToken(std::string_view token);

}  // namespace quorvel::cli
