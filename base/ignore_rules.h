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

// Whether a file with this bare name is never synced.
bool shouldIgnoreFile(std::string_view name);
// Whether a directory with this bare name is never entered.
bool shouldIgnoreDir(std::string_view dirname);
// The rule for an entry of either kind: shouldIgnoreDir for a directory,
// shouldIgnoreFile for anything else.
bool shouldIgnoreEntry(std::string_view name, bool isDir);

}  // namespace quorvel
