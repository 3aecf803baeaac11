// Putting the contents of a batch download in place: many small files at
// once, with the guarantees of one StagedFile each but far fewer flushes.
//
// The contents are staged a group at a time, each in an unnamed file where
// the file system has them (StagedFile::Staging::Unnamed); the group's files
// reach the disk together (one flush per file system) before any of them
// takes its name, each then takes a free name as it is or replaces what is
// there when checkUnchanged lets it, and
// the directories that received names are flushed once each at the end. A
// directory is walked and verified once per call (ContainedDir) and reused
// for the files that follow while it still exists; each file still takes its
// name only while the directory is at its path (ContainedDir::checkInPlace),
// so one renamed midway fails the files placed after it.
//
// Thread-safe: no shared state.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "synccore/local/hash_cache.h"
#include "synccore/local/placement.h"

namespace quorvel {

struct ContentToPlace {
  std::string syncPath;
  std::string_view content;           // must outlive the call
  std::string expectedHash;           // what content hashes to
  std::vector<std::string> replaces;  // contents the name may hold and lose (checkUnchanged)
};

// Where placing one content failed.
enum class PlaceStep {
  Path,       // the sync path is not one below the sync directory
  Directory,  // its directory could not be made or opened
  Write,      // staging, flushing or renaming failed; Errc::moved_meanwhile when the
              // directory was moved, removed or replaced after it was opened
};
struct PlaceFailure {
  PlaceStep step;
  Error error;
};

// Places each item below syncDir; the outcome of each, in the items' order:
// the stamp of the file as placed (none when it could not be read), or where
// and why it failed. Every item that succeeded is on disk under its name
// when this returns.
using PlaceOutcome = std::expected<std::optional<FileStamp>, PlaceFailure>;
// keep (may be nullptr) is told of each regular file right before it is
// replaced (placement.h).
std::vector<PlaceOutcome> placeContents(const std::string& syncDir,
                                        std::span<const ContentToPlace> items,
                                        const KeepReplaced* keep = nullptr);

}  // namespace quorvel
