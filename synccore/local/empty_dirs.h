// Clearing directories that hold nothing, where the server has put a file.
//
// When a directory is replaced by a file on another side, the deletions of
// its files leave the directory itself behind, empty, and the file cannot
// be placed. removeEmptyDirectoryTree() removes such a directory together
// with the empty directories below it, and nothing else: any file, link or
// other entry anywhere below keeps the whole directory, as does an error.
//
// Thread-safe: no shared state. Links are never followed; absPath must
// already be known to lie inside the sync directory (safeSyncPath).
#pragma once

#include <string>

namespace quorvel {

// True when absPath was a directory holding only empty directories and is
// now gone; false when anything else was there (or nothing) or it stays.
bool removeEmptyDirectoryTree(const std::string& absPath);

}  // namespace quorvel
