// Symbolic links that take no part in sync.
//
// A link to a regular file is synced as that file's content (diff.h). Any
// other link is not: one to a directory (the scan never enters it, so the
// files it leads to would reach the server twice, or without end through a
// loop), one whose target does not exist or cannot be followed, and one to
// a FIFO, socket or device. Such a link stays on this device only: the scan
// and the engine leave it out (without taking a file synced under its name
// for deleted), and warn about it once per link per process, naming the
// path and the reason, so that a tree that needs its links on the other
// device does not come out incomplete there without a word.
//
// Thread-safe: the record of links already warned about is guarded by its
// own mutex; the look-ups keep no state.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The reasons, each a WARN record's message and the text `why` shows.
inline constexpr std::string_view kLinkToDirectory = "not synced: a symbolic link to a directory";
inline constexpr std::string_view kLinkToNothing =
    "not synced: a symbolic link whose target does not exist";
inline constexpr std::string_view kLinkUnfollowable =
    "not synced: a symbolic link that cannot be followed";
inline constexpr std::string_view kLinkToSpecialFile =
    "not synced: a symbolic link to a special file";

// Why the symbolic link `name` in the open directory dirFd is not synced;
// nothing when it is synced (its target is a regular file, whose metadata
// is then in target). The caller knows the entry is a link.
std::optional<std::string_view> unsyncedLinkReason(int dirFd, const std::string& name,
                                                   struct stat& target);

// The same for a path: nothing when path is no symbolic link (or cannot be
// looked at) or is one to a regular file.
std::optional<std::string_view> unsyncedLinkAt(const std::string& path);

// Writes the WARN record `reason` with module=sync and the sync path the
// first time this process meets localPath (the link's path below the sync
// directory as configured); later calls for it write nothing.
void warnUnsyncedLink(const std::string& localPath, std::string_view syncPath,
                      std::string_view reason);

}  // namespace quorvel
