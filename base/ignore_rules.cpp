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

bool isDownloadTempName(std::string_view name) {
  if (!name.starts_with(kDownloadTempPrefix)) return false;
  const std::string_view number = name.substr(kDownloadTempPrefix.size());
  return !number.empty() && number.size() <= 10 &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool shouldIgnoreFile(std::string_view name) {
  // A download in progress, or one left by a killed daemon: partial content
  // that must never be taken for a user's file.
  if (isDownloadTempName(name)) return true;
  if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end()) {
    return true;
  }
  return std::any_of(kIgnoredPrefixes.begin(), kIgnoredPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); }) ||
         std::any_of(kIgnoredSuffixes.begin(), kIgnoredSuffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

bool shouldIgnoreDir(std::string_view dirname) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), dirname) != kSkippedDirs.end();
}

bool shouldIgnoreEntry(std::string_view name, bool isDir) {
  return isDir ? shouldIgnoreDir(name) : shouldIgnoreFile(name);
}

}  // namespace quorvel
