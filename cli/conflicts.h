// `quorvel conflicts`: lists the conflict copies in the sync directory.
//
// When a file changed on both sides, the daemon keeps the local version at
// its path and saves the server's beside it as
// "<stem> (conflict - <label> - YYYY-MM-DD HH:MM:SS.mmm)<ext>", with " (n)"
// before <ext> when that name was taken (synccore/engine/conflict.h). The
// command finds such names by reading them back (splitConflictName): the
// file each copy belongs to is <stem><ext> in the same directory. A name
// long enough to have been shortened names only the start of its original;
// then the original is the file beside the copy whose copy that name is, and
// cannot be told when there is none. The time in the name is the local time,
// without a zone, of the device that made the copy; it is shown as it stands,
// with this device's zone named beside it, never turned into an instant. The
// command reads the sync directory only (no daemon, no server), skipping what
// the sync never enters (the .quorvel state folder, version control folders)
// and never following symbolic links.
//
// Output: one line per copy, "<copy>  (of <original>, <time>)", sync paths
// ("/docs/a.txt") in the order of the copies' paths, then a line naming this
// device's zone; with --json an array of objects {"copy", "original" (null
// when it cannot be told), "time" ("2025-03-07T14:05:09.042", no offset),
// "zone_here"}. A sync directory that does not exist yet holds no copies.
//
// Pure functions and one command; thread-safe apart from the process's
// time zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::cli {

struct ConflictName {
  // Bare name of the file the copy belongs to, or only its start when
  // mayBeShortened.
  std::string original;
  std::string username;  // the label
  std::string time;      // "YYYY-MM-DD HH:MM:SS.mmm" as the name holds it
  bool mayBeShortened = false;

  bool operator==(const ConflictName&) const = default;
};

// Reads a bare file name as a conflict copy's name (splitConflictName);
// nothing when it is not one.
std::optional<ConflictName> parseConflictName(std::string_view name);

struct ConflictCopy {
  std::string copy;                     // sync path
  std::optional<std::string> original;  // sync path; nothing when it cannot be told
  std::string time;                     // as in ConflictName

  bool operator==(const ConflictCopy&) const = default;
};

// Every conflict copy below syncDir (regular files only), sorted by copy.
// Fails when syncDir cannot be read; subdirectories that cannot be read are
// left out.
Result<std::vector<ConflictCopy>> findConflictCopies(const std::string& syncDir);

// The zone this device reads local times in: $TZ, else the zone
// /etc/localtime links to, else the zone's abbreviation.
std::string localZoneName();

}  // namespace quorvel::cli
