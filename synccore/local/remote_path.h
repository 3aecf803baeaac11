// Which sync paths from the server may name a local file.
//
// Every path that the server hands over (file listings, folder trees,
// notification events) passes checkRemotePath before anything local is done
// with it. The server is trusted with content, never with names: a path is
// taken only in its one clean form (leading "/", no empty, "." or ".."
// elements), with names Linux can store (no NUL byte, at most 255 bytes per
// name), short enough to exist below this sync directory (path_limits.h:
// the sync directory's own path and the sync path within PATH_MAX, checked
// before any directory of it is made), outside the client's own state
// folder ".quorvel" and outside the names the client never syncs from the
// local side (ignore rules of diff.h; they cover the download temporary
// files kept beside their targets), which would otherwise look deleted
// locally after the next scan. A refused path is skipped and logged; the
// one place that checks is here.
//
// Checking costs a look at the file system (the sync directory's real
// path); apart from that and logging the functions are pure.
//
// dropRefusedRemoteFiles takes refused records out of a listing and tells
// which clean sync paths they might have meant, so that a sync cycle can
// leave those paths alone instead of reading their absence from the listing
// as a deletion.
//
// Thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "synccore/local/path_limits.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

// What a remote path names: its last name is checked against the ignore
// rules of files or of directories.
enum class RemoteKind { File, Folder };

// Succeeds when the sync path may name a local file (or, for a Folder, a
// directory) below syncDir; otherwise the error says why ("name too long",
// "path too long", "reserved name .quorvel", ...).
Result<> checkRemotePath(const std::string& syncDir, std::string_view syncPath,
                         RemoteKind kind = RemoteKind::File);
// The same for a sync directory whose path takes syncDirBytes bytes
// (syncDirPathBytes), for callers that check many paths.
Result<> checkRemotePathBelow(size_t syncDirBytes, std::string_view syncPath,
                              RemoteKind kind = RemoteKind::File);

// Writes the WARN record "remote path refused" with module=sync, the path
// (escaped by the logger, and shortened when long: pathForLog), the reason
// and where the path came from.
void logRefusedRemotePath(std::string_view syncPath, const Error& why, std::string_view source);

// Removes the records whose path checkRemotePath refuses below syncDir,
// logging each, and returns the clean forms of their paths that are
// acceptable themselves (below any sync directory): paths the server may
// have meant, which a cycle must neither delete nor take as deleted.
std::set<std::string> dropRefusedRemoteFiles(const std::string& syncDir,
                                             std::vector<FileInfo>& files);

}  // namespace quorvel
