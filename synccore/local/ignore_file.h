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
// even looked into), as git does.
//
// Ignored paths take no part in sync, on either side: the scan and the local
// Merkle tree leave them out, local and remote changes to them are dropped,
// and the cycle neither uploads, downloads nor deletes them, so a path that
// becomes ignored stays as it is everywhere. The ignore file itself syncs
// like any other file.
//
// A value type; const operations are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kIgnoreFileName = ".quorvelignore";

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
  // when isDir) or through a directory above it.
  bool ignores(std::string_view syncPath, bool isDir) const;
  // Whether the entry itself is ignored, its parent directories not looked
  // at: for walks that never enter an ignored directory.
  bool ignoresEntry(std::string_view syncPath, bool isDir) const;

  bool empty() const { return rules_.empty(); }
  // The text the rules were read from, to tell whether the file changed.
  const std::string& text() const { return text_; }

 private:
  struct Rule {
    std::string pattern;  // without '!', the anchoring '/' and the trailing '/'
    bool negated = false;
    bool dirOnly = false;
    bool anchored = false;  // matched against the whole path, not the name
  };

  std::vector<Rule> rules_;
  std::string text_;
};

// Whether text matches the pattern of an ignore rule ('*', '?', "[...]",
// "**" and '\' escapes; '/' is matched only by '/' or a "**" element).
bool matchIgnorePattern(std::string_view pattern, std::string_view text);

}  // namespace quorvel
