#include "synccore/engine/conflict.h"

#include <fmt/format.h>

#include "base/syncpath.h"
#include "base/timefmt.h"

namespace quorvel {

std::string conflictPathAt(const std::string& originalPath, const std::string& username,
                           std::chrono::system_clock::time_point t, int n) {
  const std::string dir = pathDir(originalPath);
  const std::string base = pathBase(originalPath);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());
  std::string name =
      fmt::format("{} (conflict - {} - {})", stem, username, formatConflictTimestamp(t));
  if (n > 1) name += fmt::format(" ({})", n);
  return cleanPath(dir + "/" + name + ext);
}

std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock) {
  return conflictPathAt(originalPath, username, clock.now());
}

}  // namespace quorvel
