// This device's excludes: patterns of the ignore file's kind (ignore_file.h)
// in kExcludesFileName, one a line, that leave paths out of sync on this
// device only. The file lives in the sync directory's state folder, which
// never syncs, so no other device sees it; the ignore file stays the one
// set of rules the account shares.
//
// An excluded path is neither downloaded here nor uploaded from here, and
// its absence here deletes nothing: the rules combine into the ignore rules
// the engine takes (loadSyncRules), and the state forgets the records of
// ignored paths, so a path a removed rule gives back is new on both sides.
//
// Functions on the file system, no state of their own; not safe against a
// second writer of the same file at the same time (the last edit wins).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "synccore/local/ignore_file.h"

namespace quorvel {

// The rules the engine takes for syncDir: its ignore file with this
// device's excludes added. A file missing gives no rules; one that cannot be
// read gives none of its own and one WARN record (IgnoreFile::Load).
IgnoreFile loadSyncRules(const std::string& syncDir);

// The excludes of syncDir, one pattern each, in the order of the file:
// its lines without blank lines and comments. None when the file is
// missing; fails with "read <path>: ..." when it cannot be read.
Result<std::vector<std::string>> readExcludes(const std::string& syncDir);

// Whether pattern can be an exclude: refused, with the reason, when it is
// empty or blank, holds a line break, begins with '#' (a comment), or is
// longer than kMaxIgnorePatternLength.
Result<> checkExcludePattern(std::string_view pattern);

// Appends pattern to syncDir's excludes (making the state folder if need
// be) and returns true; false, changing nothing, when it is there already.
// Fails as checkExcludePattern does, or with the file's read or write error.
Result<bool> addExclude(const std::string& syncDir, const std::string& pattern);

// Takes every pattern line equal to pattern out of syncDir's excludes and
// returns true; false, changing nothing, when there is none. Comments and
// other lines stay as they are. Fails with the file's read or write error.
Result<bool> removeExclude(const std::string& syncDir, const std::string& pattern);

}  // namespace quorvel
