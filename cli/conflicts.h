// `quorvel conflicts`: lists the conflict copies in the sync directory.
//
// When a file changed on both sides, the daemon keeps the local version at
// its path and saves the server's beside it as
// "<stem> (conflict - <label> - YYYY-MM-DD HH:MM:SS.mmm)<ext>", with " (n)"
// before <ext> when that name was taken (synccore/engine/conflict.h). The
// command finds such names by reading them back: the file each copy belongs
// to is <stem><ext> in the same directory, and the time in the name, local
// time of the machine that made it, is when. It reads the sync directory
// only (no daemon, no server), skipping what the sync never enters (the
// .quorvel state folder, version control folders) and never following
// symbolic links.
//
// Output: one line per copy, "<copy>  (of <original>, <time>)", sync paths
// ("/docs/a.txt") in the order of the copies' paths; with --json an array of
// objects {"copy", "original", "time"}. Times are RFC 3339 with
// milliseconds and the local offset ("2025-03-07T14:05:09.042+01:00").
//
// Pure functions and one command; thread-safe apart from the process's
// time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::cli {

struct ConflictName {
  std::string original;  // bare name of the file the copy belongs to
  std::chrono::system_clock::time_point time;

  bool operator==(const ConflictName&) const = default;
};

// Reads a bare file name as a conflict copy's name; nothing when it is not
// one (a time that is not a valid date and time, a number below 2, an
// extension with a ".", anything after it).
std::optional<ConflictName> parseConflictName(std::string_view name);

struct ConflictCopy {
  std::string copy;      // sync path
  std::string original;  // sync path
  std::chrono::system_clock::time_point time;

  bool operator==(const ConflictCopy&) const = default;
};

// Every conflict copy below syncDir (regular files only), sorted by copy.
// Fails when syncDir cannot be read; subdirectories that cannot be read are
// left out.
Result<std::vector<ConflictCopy>> findConflictCopies(const std::string& syncDir);

// The RFC 3339 form of t in local time with milliseconds.
std::string formatConflictTime(std::chrono::system_clock::time_point t);

}  // namespace quorvel::cli
