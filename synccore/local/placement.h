// The rule every placement in the sync directory keeps: a name is replaced
// or removed only while it holds content the caller allows (the last synced
// content, or the content arriving), so a local edit made after planning is
// never overwritten.
//
// placement.cpp also holds how a StagedFile takes its name
// (StagedFile::replace and StagedFile::placeNew, declared in staged_file.h):
// by a rename or a link into the target's directory, flushed to it, with the
// mode of the file it replaces or that of a new file.
//
// A name is given only where the caller names it as the path stands then:
// right before each rename or link the target's directory must still be at
// its path (ContainedDir::checkInPlace), or nothing is placed and the
// placement fails with Errc::moved_meanwhile. A name newly made is checked
// once more right after, and taken back when the directory was swapped in
// between.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "synccore/local/contained_dir.h"

namespace quorvel {

// The refusal to replace or remove a file whose content changed locally.
Error localEditError(std::string_view syncPath);

// Checks the file `name` in dir before it is replaced or removed: succeeds
// when nothing is there or its content hashes to one of `allowed` (a link is
// hashed through to its target); otherwise fails with localEditError, or
// with the reason it could not be read.
Result<> checkUnchanged(const ContainedDir& dir, const std::string& name,
                        const std::vector<std::string>& allowed, std::string_view syncPath);

// Told of the regular file `name` of dir right before a placement replaces
// it with the content `arriving` (its hash), after the file passed
// checkUnchanged: the one moment a caller can keep what is about to go
// (version_store.h). Called on the placing thread; what it does cannot stop
// the placement.
using KeepReplaced = std::function<void(const ContainedDir& dir, const std::string& name,
                                        std::string_view syncPath, std::string_view arriving)>;

// Test-only: hook is called right before the target's directory is checked
// ahead of a rename or link onto a name (Before), and right after a new name
// was made, ahead of the second check (After), so that a test can move the
// directory exactly there. An empty hook removes it. Not thread-safe: set it
// while no placement runs.
enum class NamingMoment { Before, After };
void TEST_setNamingHook(std::function<void(NamingMoment)> hook);

}  // namespace quorvel
