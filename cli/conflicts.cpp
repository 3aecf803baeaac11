#include "cli/conflicts.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "base/ignore_rules.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/output.h"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = " (conflict - ";

// stem, label, the time's seven fields, the copy's number, the extension.
// The stem is greedy: a copy of a copy belongs to the copy.
const std::regex& conflictPattern() {
  static const std::regex pattern(
      R"(^([\s\S]*) \(conflict - [\s\S]* - (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\))"
      R"((?: \((?:[2-9]|[1-9]\d+)\))?(\.[^.]*)?$)");
  return pattern;
}

int number(const std::ssub_match& m) {
  int value = 0;
  for (char c : m.str()) value = value * 10 + (c - '0');
  return value;
}

// The local time of the fields, if they name a valid date and time.
std::optional<std::chrono::system_clock::time_point> localTime(int year, int month, int day,
                                                               int hour, int minute, int second,
                                                               int millis) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the offset in force then; an hour that occurs twice takes one of them
  const time_t secs = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(millis);
}

std::string syncPath(const fs::path& relative) {
  // Appended, not "/" + ...: g++ 12 at -O2 warns (-Wrestrict) about the
  // inlined insert at the front.
  std::string path = "/";
  path += relative.generic_string();
  return path;
}

}  // namespace

std::optional<ConflictName> parseConflictName(std::string_view name) {
  // Most names are not copies; the pattern is the slow part.
  if (name.find(kMarker) == std::string_view::npos) return std::nullopt;
  std::smatch m;
  const std::string text(name);
  if (!std::regex_match(text, m, conflictPattern())) return std::nullopt;
  auto time = localTime(number(m[2]), number(m[3]), number(m[4]), number(m[5]), number(m[6]),
                        number(m[7]), number(m[8]));
  if (!time) return std::nullopt;
  return ConflictName{m[1].str() + m[9].str(), *time};
}

Result<std::vector<ConflictCopy>> findConflictCopies(const std::string& syncDir) {
  std::vector<ConflictCopy> copies;
  std::vector<fs::path> pending = {fs::path()};  // relative to syncDir
  const fs::path root(syncDir);
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(root / dir, ec);
    if (ec) {
      // The sync directory itself must be readable; a subdirectory that
      // vanished or is closed to us holds nothing to list.
      if (dir.empty()) {
        return fail(Error::fromErrno(fmt::format("read sync directory {}", syncDir), ec.value()));
      }
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path relative = dir / it->path().filename();
      const std::string name = it->path().filename().string();
      const fs::file_status status = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(status)) {
        if (!shouldIgnoreDir(name)) pending.push_back(relative);
      } else if (fs::is_regular_file(status) && !shouldIgnoreFile(name)) {
        if (auto parsed = parseConflictName(name)) {
          copies.push_back({syncPath(relative), syncPath(dir / parsed->original), parsed->time});
        }
      }
    }
    if (ec && dir.empty()) {
      return fail(Error::fromErrno(fmt::format("read sync directory {}", syncDir), ec.value()));
    }
  }
  std::sort(copies.begin(), copies.end(),
            [](const ConflictCopy& a, const ConflictCopy& b) { return a.copy < b.copy; });
  return copies;
}

std::string formatConflictTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  std::string text = formatRfc3339(secs);
  // After "YYYY-MM-DDTHH:MM:SS", before the offset.
  text.insert(19, fmt::format(".{:03}", millis));
  return text;
}

Result<> Conflicts(const Args& args) {
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  const ClientConfig config = QV_TRY(LoadConfig());
  QV_TRY(checkSyncDir(config));
  const std::vector<ConflictCopy> copies = QV_TRY(findConflictCopies(config.SyncDir));
  if (asJson) {
    OrderedJson list = OrderedJson::array();
    for (const ConflictCopy& c : copies) {
      list.push_back(
          {{"copy", c.copy}, {"original", c.original}, {"time", formatConflictTime(c.time)}});
    }
    printOut(json::dumpIndented(list) + "\n");
    return {};
  }
  if (copies.empty()) {
    printOut(fmt::format("No conflict copies in {}\n", config.SyncDir));
    return {};
  }
  std::string text;
  for (const ConflictCopy& c : copies) {
    text += fmt::format("{}  (of {}, {})\n", c.copy, c.original, formatConflictTime(c.time));
  }
  printOut(text);
  return {};
}

}  // namespace quorvel::cli
