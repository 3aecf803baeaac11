// Names that never take part in sync: system, editor and temporary files,
// and the directories of version control systems, desktop indexers and the
// client itself.
//
// The client applies these rules wherever it looks at the sync directory:
// the scan, the local Merkle tree, the file watcher and the local change
// handling, so that all of them agree on which entries exist. The reference
// server applies the same ones when it hashes a folder, so that both sides
// hash the same tree. Pure functions of a bare name (no "/"),
// case-sensitive, on bytes; thread-safe.
#pragma once

#include <string_view>

namespace quorvel {

// The name of a download in progress is this prefix and a decimal number.
inline constexpr std::string_view kDownloadTempPrefix = ".quorvel-dl-";

// Whether a bare file name is one of this program's temporary download
// files: kDownloadTempPrefix followed by a decimal number (at most 10 digits).
bool isDownloadTempName(std::string_view name);

// Whether a file with this bare name is never synced (this program's own
// download files included).
bool shouldIgnoreFile(std::string_view name);
// Whether a directory with this bare name is never entered.
bool shouldIgnoreDir(std::string_view dirname);
// The rule for an entry of either kind: shouldIgnoreDir for a directory,
// shouldIgnoreFile for anything else.
bool shouldIgnoreEntry(std::string_view name, bool isDir);

}  // namespace quorvel
