#include "synccore/engine/conflict.h"

#include <fmt/format.h>

#include "base/syncpath.h"
#include "base/timefmt.h"
#include "synccore/local/path_limits.h"

namespace quorvel {

namespace {

// stem + label + ext, shortened to a name the file system takes: the stem
// gives way first, then the end of the extension; the label stays whole.
// Cuts never split a UTF-8 character.
std::string fitName(std::string_view stem, std::string_view label, std::string_view ext) {
  if (stem.size() + label.size() + ext.size() > kMaxNameBytes && label.size() < kMaxNameBytes) {
    const size_t room = kMaxNameBytes - label.size();
    if (ext.size() > room) {
      stem = {};
      ext = utf8Prefix(ext, room);
    } else {
      stem = utf8Prefix(stem, room - ext.size());
    }
  }
  std::string name;
  name.reserve(stem.size() + label.size() + ext.size());
  name.append(stem).append(label).append(ext);
  return name;
}

}  // namespace

std::string conflictPathAt(const std::string& originalPath, const std::string& username,
                           std::chrono::system_clock::time_point t, int n) {
  const std::string dir = pathDir(originalPath);
  const std::string base = pathBase(originalPath);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());
  std::string label = fmt::format(" (conflict - {} - {})", username, formatConflictTimestamp(t));
  if (n > 1) label += fmt::format(" ({})", n);
  return cleanPath(dir + "/" + fitName(stem, label, ext));
}

std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock) {
  return conflictPathAt(originalPath, username, clock.now());
}

}  // namespace quorvel
