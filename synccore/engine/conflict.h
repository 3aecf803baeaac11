// Conflict copy names. GenerateConflictPath names the
// copy after the current time; conflictPathAt names it after a given time
// and, for n > 1, numbers it, so that a copy never has to replace another
// file that already holds that name; isConflictCopyName tells such a name
// again for a known original, and splitConflictName reads any such name
// back into its parts. A name that would pass the 255 bytes a
// file name may take is shortened: the stem loses its end (the extension
// too, when even an empty stem is not enough), the label with the time and
// number stays whole, and no UTF-8 character is cut.
//
// Pure functions of their arguments and the process's time zone;
// thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorvel {

// "/d/report (conflict - remote - 2025-03-07 14:05:09.042).txt" for n = 1,
// "/d/report (conflict - remote - 2025-03-07 14:05:09.042) (2).txt" for n = 2.
std::string conflictPathAt(const std::string& originalPath, const std::string& username,
                           std::chrono::system_clock::time_point t, int n = 1);

// The conflict copy's sync path for originalPath, labelled with username and
// the clock's local time.
std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock);

// Whether name, a file name in originalPath's directory, is one that
// conflictPathAt gives for originalPath and username at some time and
// number (shortened alike).
bool isConflictCopyName(const std::string& originalPath, const std::string& username,
                        std::string_view name);

// A conflict copy's name taken apart:
// "<stem> (conflict - <username> - <stamp>)[ (<number>)]<ext>".
struct ConflictNameParts {
  // As the name holds it: the original's stem, or only its start when the
  // name was shortened.
  std::string stem;
  std::string username;
  // "YYYY-MM-DD HH:MM:SS.mmm", the local time, without a zone, of the
  // device that made the copy.
  std::string stamp;
  int number = 1;
  std::string ext;  // "" or "." and no further "."
  // The name is as long as a shortened one can be: stem + ext may then be
  // the start of the original's name rather than that name, and only
  // isConflictCopyName against a candidate original can tell.
  bool mayBeShortened = false;
};

// Reads a bare file name as a conflict copy's name; nothing when it is not
// one (a stamp that is not a valid date and time, a number below 2 or with a
// leading zero, an extension with a further ".", anything after it). Of
// several labels the last that makes a whole name counts: a copy of a copy
// belongs to the copy.
std::optional<ConflictNameParts> splitConflictName(std::string_view name);

}  // namespace quorvel
