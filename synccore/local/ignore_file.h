// The user's ignore file: ".quorvelignore" at the root of the sync
// directory, with the patterns of a .gitignore file:
//
//   # comment          a line starting with '#' (write "\#" for a name that does)
//   *.o                '*' matches any run of characters but '/', '?' one of them,
//                      "[a-z]" / "[!a-z]" one character of (not of) a set
//   build/             a trailing '/' matches directories only
//   /TODO              a '/' at the start or in the middle anchors the pattern at
//                      the root; without one it matches a name at any depth
//   docs/**/*.pdf      "**" as a whole element matches any number of directories
//   !keep.o            '!' includes again what an earlier pattern left out
//
// The last pattern that matches a path decides. A path below an ignored
// directory is ignored whatever the later patterns say (its directory is not
// even looked into), as git does. Patterns are matched in time linear in
// the path (ignore_pattern.h); a pattern longer than kMaxIgnorePatternLength
// and the rules after the first kMaxIgnoreRules are left out, so that no
// ignore file, which every device of the account takes in, can stall a
// daemon.
//
// Ignored paths take no part in sync, on either side: the scan and the local
// Merkle tree leave them out, local and remote changes to them are dropped,
// and the cycle neither uploads, downloads nor deletes them, so a path that
// becomes ignored stays as it is everywhere. The state keeps no record of
// them (forgetIgnoredRecords, sync_cycle.h): a path the rules give back is
// new on both sides. The ignore file itself is never ignored, whatever its
// patterns say: it syncs like any other file, so that every device keeps
// the same rules.
//
// This device's excludes (exclude_rules.h) are a second set of rules of the
// same kind, combined into the one the engine takes (withExcludes): a path
// that either set leaves out takes no part in sync here. Each set decides by
// its own last matching rule, so a '!' of one set never gives back what the
// other leaves out.
//
// A value type; const operations are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/local/ignore_pattern.h"

namespace quorvel {

inline constexpr std::string_view kIgnoreFileName = ".quorvelignore";
// This device's excludes, relative to the sync directory (exclude_rules.h).
inline constexpr std::string_view kExcludesFileName = ".quorvel/excludes";
// The longest pattern taken in, in bytes: far beyond any useful one.
inline constexpr size_t kMaxIgnorePatternLength = 1024;
// The most rules taken in; the lines after the last one are left out.
inline constexpr size_t kMaxIgnoreRules = 1000;

class IgnoreFile {
 public:
  // Ignores nothing.
  IgnoreFile() = default;

  // The rules of an ignore file's text.
  static IgnoreFile Parse(std::string_view text);
  // The rules of syncDir's ignore file; none when it is missing. An ignore
  // file that cannot be read (not a file, no permission) gives no rules and
  // one WARN record, so that a broken file never hides paths by accident.
  static IgnoreFile Load(const std::string& syncDir);

  // Whether the sync path ("/a/b.txt") is ignored, itself (as a directory
  // when isDir) or through a directory above it. Never for the ignore file.
  // Adds the matching steps taken to *steps when given.
  bool ignores(std::string_view syncPath, bool isDir, size_t* steps = nullptr) const;
  // Whether the entry itself is ignored, its parent directories not looked
  // at: for walks that never enter an ignored directory.
  bool ignoresEntry(std::string_view syncPath, bool isDir, size_t* steps = nullptr) const;

  // These rules with the rules of excludes (parsed from this device's
  // excludes file) added as a second set; excludes' problems join these,
  // told of as the excludes file's.
  IgnoreFile withExcludes(const IgnoreFile& excludes) const;
  // Whether the sync path is left out by the excludes set alone, as ignores
  // tells it.
  bool excludes(std::string_view syncPath, bool isDir) const;

  bool empty() const { return rules_.empty() && excludes_.empty(); }
  // The text the rules were read from (of both sets), to tell whether
  // either file changed.
  const std::string& text() const { return text_; }

  // What the text holds that the rules do not follow: patterns too long,
  // rules beyond the most taken in, and rules that would hide the ignore
  // file itself. Line numbers count from 1.
  struct Problem {
    size_t line = 0;
    std::string what;
    std::string file = std::string(kIgnoreFileName);  // the file the line is of
  };
  const std::vector<Problem>& problems() const { return problems_; }
  // One WARN record for each problem; for the owner that takes the rules
  // in, once per text.
  void logProblems() const;

 private:
  struct Rule {
    IgnorePattern pattern;  // without '!', the anchoring '/' and the trailing '/'
    bool negated = false;
    bool dirOnly = false;
    bool anchored = false;  // matched against the whole path, not the name
    size_t line = 0;
  };

  // The rule of rules that decides for the entry with these elements, if any.
  static const Rule* deciding(const std::vector<Rule>& rules,
                              const std::vector<std::string_view>& elements, bool isDir,
                              size_t& steps);
  // Whether rules leave the entry out, through a directory above it unless
  // entryOnly.
  static bool leftOut(const std::vector<Rule>& rules, const std::vector<std::string_view>& elements,
                      bool isDir, bool entryOnly, size_t& steps);

  std::vector<Rule> rules_;
  std::vector<Rule> excludes_;  // this device's own set
  std::string text_;
  std::vector<Problem> problems_;
};

}  // namespace quorvel
