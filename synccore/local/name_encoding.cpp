/*
 * Tests names by comparing them with their sanitized form, and finds twins by walking a sync path
 * down the local tree, listing a directory only where an element holds U+FFFD.
 */
#include "synccore/local/name_encoding.h"

#include <dirent.h>

#include <algorithm>

#include "base/fileutil.h"
#include "base/json.h"
#include "synccore/local/warned_paths.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Built on first use and shared by all callers in the process.
WarnedPaths& warned() {
  static WarnedPaths paths;
  return paths;
}

}  // namespace

bool isUtf8Name(std::string_view name) {
  // Nearly every name is ASCII; only the rest goes through the writer.
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return true;
  }
  // A valid name that itself contains U+FFFD comes back unchanged, so it passes.
  return json::toValidUtf8(name) == name;
}

std::string serverFormOf(std::string_view name) {
  return json::toValidUtf8(name);
}

bool isServerTwinOfLocalName(const std::string& syncDir, std::string_view syncPath) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  if (syncPath.find(kReplacement) == std::string_view::npos) return false;
  std::string dir = syncDir;
  for (size_t at = 0; at < syncPath.size();) {
    size_t end = syncPath.find('/', at);
    if (end == std::string_view::npos) end = syncPath.size();
    const std::string_view name = syncPath.substr(at, end - at);
    at = end + 1;
    // The leading slash yields an empty first element: "/d/x" splits into "", "d" and "x".
    if (name.empty()) continue;
    if (name.find(kReplacement) != std::string_view::npos) {
      bool itself = false;
      bool twinOf = false;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const std::string_view entry = e->d_name;
          if (entry == name) itself = true;
          // Local bytes "a\xff" match the element "a" plus U+FFFD.
          if (!isUtf8Name(entry) && serverFormOf(entry) == name) twinOf = true;
        }
        ::closedir(d);
      }
      // An exact entry outranks a twin, but a deeper element may still be one, so the walk goes
      // on.
      if (itself) {
        dir = joinPath(dir, name);
        continue;
      }
      // A directory that cannot be opened leaves both flags false, giving false.
      return twinOf;
    }
    dir = joinPath(dir, name);
  }
  return false;
}

void warnNotUtf8(const std::string& localPath, std::string_view syncPath) {
  if (!warned().firstTime(localPath)) return;
  log::warn("name is not valid UTF-8, not synced", {{"module", "sync"}, {"path", syncPath}});
}

}  // namespace quorvel
