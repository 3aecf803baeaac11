/*
 * Decides by name alone whether an entry is left out of sync, using fixed tables. Files are
 * matched by whole name, prefix or suffix, directories by whole name only.
 */
#include "base/ignore_rules.h"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

constexpr std::array<std::string_view, 7> kSkippedDirs = {
    ".git", ".svn", ".hg", ".quorvel", ".Trashes", ".fseventsd", ".Spotlight-V100"};
constexpr std::array<std::string_view, 5> kIgnoredNames = {".DS_Store", "Thumbs.db", "Desktop.ini",
                                                           "desktop.ini", "ehthumbs.db"};
constexpr std::array<std::string_view, 3> kIgnoredPrefixes = {"._", ".nfs", "~$"};
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {"~", ".swp", ".swo", ".tmp"};

}  // namespace

bool shouldIgnoreFile(std::string_view name) {
  if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end()) {
    return true;
  }
  // A name equal to a prefix or suffix matches too, such as "._" or "~", while "a~b" does not.
  return std::any_of(kIgnoredPrefixes.begin(), kIgnoredPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); }) ||
         std::any_of(kIgnoredSuffixes.begin(), kIgnoredSuffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

bool shouldIgnoreDir(std::string_view dirname) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), dirname) != kSkippedDirs.end();
}

bool shouldIgnoreEntry(std::string_view name, bool isDir) {
  // The kind matters: a directory named "build.tmp" is entered although a file of that name is
  // ignored, and a file named ".git" is not ignored.
  return isDir ? shouldIgnoreDir(name) : shouldIgnoreFile(name);
}

}  // namespace quorvel
