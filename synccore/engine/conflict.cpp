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

constexpr std::string_view kLabelOpen = " (conflict - ";
constexpr size_t kStampSize = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"

int digitsValue(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Whether text is a timestamp as formatConflictTimestamp writes it: the
// shape, and a date and time that exist.
bool isConflictTimestamp(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(digitsValue(text.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(digitsValue(text.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(digitsValue(text.substr(8, 2))))};
  return date.ok() && digitsValue(text.substr(11, 2)) < 24 &&
         digitsValue(text.substr(14, 2)) < 60 && digitsValue(text.substr(17, 2)) < 60;
}

// The end of a label whose stamp begins at stampAt: the stamp, ")" and a
// number " (n)" with n >= 2 when one follows.
struct LabelTail {
  size_t end = 0;  // just past the label
  int number = 1;
};

std::optional<LabelTail> labelTailAt(std::string_view name, size_t stampAt) {
  if (stampAt > name.size()) return std::nullopt;
  const std::string_view rest = name.substr(stampAt);
  if (!isConflictTimestamp(rest.substr(0, kStampSize)) ||
      rest.substr(kStampSize).substr(0, 1) != ")") {
    return std::nullopt;
  }
  LabelTail tail{.end = stampAt + kStampSize + 1};
  const std::string_view after = name.substr(tail.end);
  if (after.starts_with(" (") && after.size() > 2 && after[2] >= '1' && after[2] <= '9') {
    const size_t close = after.find_first_not_of("0123456789", 2);
    if (close != std::string_view::npos && after[close] == ')' && close < 12) {
      const int n = digitsValue(after.substr(2, close - 2));
      if (n >= 2) tail = {.end = tail.end + close + 1, .number = n};
    }
  }
  return tail;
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
  const std::string open = fmt::format("{}{} - ", kLabelOpen, username);
  // The label begins where the (perhaps shortened) stem ends; the name is
  // rebuilt from the label found there and compared whole.
  for (size_t at = name.find(open); at != std::string_view::npos; at = name.find(open, at + 1)) {
    const auto tail = labelTailAt(name, at + open.size());
    if (!tail) continue;
    const std::string_view label = name.substr(at, tail->end - at);
    if (fitName(parts.stem, label, parts.ext) == name) return true;
  }
  return false;
}

std::optional<ConflictNameParts> splitConflictName(std::string_view name) {
  // From the last label back: the stem is as long as it can be.
  for (size_t at = name.rfind(kLabelOpen); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : name.rfind(kLabelOpen, at - 1)) {
    const size_t from = at + kLabelOpen.size();
    // The username ends at a " - " before the stamp; it may hold " - " itself.
    for (size_t dash = name.find(" - ", from); dash != std::string_view::npos;
         dash = name.find(" - ", dash + 1)) {
      const auto tail = labelTailAt(name, dash + 3);
      if (!tail) continue;
      const std::string_view ext = name.substr(tail->end);
      if (!ext.empty() && (ext[0] != '.' || ext.find('.', 1) != std::string_view::npos)) continue;
      // utf8Prefix may stop up to three bytes short of the room it was given.
      return ConflictNameParts{.stem = std::string(name.substr(0, at)),
                               .username = std::string(name.substr(from, dash - from)),
                               .stamp = std::string(name.substr(dash + 3, kStampSize)),
                               .number = tail->number,
                               .ext = std::string(ext),
                               .mayBeShortened = name.size() + 3 >= kMaxNameBytes};
    }
  }
  return std::nullopt;
}

std::string GenerateConflictPath(const std::string& originalPath, const std::string& username,
                                 Clock& clock) {
  return conflictPathAt(originalPath, username, clock.now());
}

}  // namespace quorvel
