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

// The original name's stem and extension, as a conflict name splits them.
struct NameParts {
  std::string stem;
  std::string ext;
};

NameParts nameParts(const std::string& originalPath) {
  const std::string base = pathBase(originalPath);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  return {base.substr(0, base.size() - ext.size()), ext};
}

// Whether text is a timestamp as formatConflictTimestamp writes it.
bool isConflictTimestamp(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string conflictPathAt(const std::string& originalPath, const std::string& username,
                           std::chrono::system_clock::time_point t, int n) {
  const NameParts parts = nameParts(originalPath);
  std::string label = fmt::format(" (conflict - {} - {})", username, formatConflictTimestamp(t));
  if (n > 1) label += fmt::format(" ({})", n);
  return cleanPath(pathDir(originalPath) + "/" + fitName(parts.stem, label, parts.ext));
}

bool isConflictCopyName(const std::string& originalPath, const std::string& username,
                        std::string_view name) {
  const NameParts parts = nameParts(originalPath);
  const std::string open = fmt::format(" (conflict - {} - ", username);
  constexpr size_t kStampSize = 23;
  // The label begins where the (perhaps shortened) stem ends; the name is
  // rebuilt from the label found there and compared whole.
  for (size_t at = name.find(open); at != std::string_view::npos; at = name.find(open, at + 1)) {
    const std::string_view stamp = name.substr(at + open.size()).substr(0, kStampSize);
    const size_t close = at + open.size() + kStampSize;
    if (!isConflictTimestamp(stamp) || name.substr(close).substr(0, 1) != ")") continue;
    std::string label(name.substr(at, close + 1 - at));
    std::string_view rest = name.substr(close + 1);
    if (rest.starts_with(" (")) {
      // A number, when digits and ")" follow.
      const size_t end = rest.find_first_not_of("0123456789", 2);
      if (end > 2 && end != std::string_view::npos && rest[end] == ')') {
        label.append(rest.substr(0, end + 1));
      }
    }
    if (fitName(parts.stem, label, parts.ext) == name) return true;
  }
  return false;
}

std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock) {
  return conflictPathAt(originalPath, username, clock.now());
}

}  // namespace quorvel
