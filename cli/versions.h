// `quorvel versions` and `quorvel restore`: the versions of files that sync
// replaced or deleted in the sync directory (synccore/local/version_store.h),
// listed and put back without the daemon.
//
// A restore writes the version's content under the file's name by a rename
// from the state folder, so a running daemon's watcher hears one local edit
// and the next sync uploads it. A file at the name holding content that sync
// did not put there (a newer edit) moves aside first under the conflict
// name for "local", as in a conflict.
//
// Thread-safety: these functions keep no state.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "synccore/local/version_store.h"

namespace quorvel::cli {

// The lines `quorvel versions <path>` prints for the versions of path, the
// newest first and numbered from 1 as --version takes them.
std::string versionsText(const std::string& path, const std::vector<VersionRecord>& newestFirst);

// The versions of files that have no file at their path in syncDir any
// more: the newest of each, newest first.
std::vector<VersionRecord> deletedVersions(const std::string& syncDir,
                                           const std::vector<VersionRecord>& all);

// What restoring a version did.
struct Restored {
  bool alreadyThere = false;  // the file held that content; nothing changed
  std::string keptEdit;       // the sync path the newer edit moved to, if any
};
// Puts version (one of those kept for path) back at path in syncDir; all
// are the path's versions. Fails when the version's file is missing, when
// a directory holds the name, or when writing fails.
Result<Restored> restoreVersion(const std::string& syncDir, const std::string& path,
                                const VersionRecord& version,
                                const std::vector<VersionRecord>& all);

}  // namespace quorvel::cli
