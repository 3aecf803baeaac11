/*
 * Walks the sync directory for files whose names mark them as conflict copies, works out which
 * file each belongs to, and prints the list as text or JSON. Conflicts checks the configuration,
 * then findConflictCopies walks the tree and passes file names to parseConflictName. When a name
 * may have been cut, shortenedOriginal searches the copy's own directory for the match instead.
 * Paths in the result go through syncPath, which adds the leading slash.
 */
#include "cli/conflicts.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/ignore_rules.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/output.h"
#include "synccore/engine/conflict.h"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;

// The original of a copy whose name may have been shortened: the file
// beside it whose copy the name is, if there is exactly one.
std::optional<std::string> shortenedOriginal(const fs::path& dir, const std::string& copyName,
                                             const std::string& username) {
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == copyName || !it->is_regular_file(ec)) continue;
    // Works from the neighbour towards the copy: each file is asked whether copyName could be its
    // copy, since a cut name no longer holds the whole original.
    if (isConflictCopyName("/" + name, username, copyName)) found.push_back(name);
  }
  // Two files whose names begin alike shorten to the same copy name.
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

std::string syncPath(const fs::path& relative) {
  // Appended, not "/" + ...: g++ 12 at -O2 warns (-Wrestrict) about the
  // inlined insert at the front.
  std::string path = "/";
  // "docs/a.txt" becomes "/docs/a.txt"; relative must not start with a slash itself, or the result
  // would have two.
  path += relative.generic_string();
  return path;
}

}  // namespace

std::optional<ConflictName> parseConflictName(std::string_view name) {
  // Most names are not copies.
  if (name.find(" (conflict - ") == std::string_view::npos) return std::nullopt;
  auto parts = splitConflictName(name);
  if (!parts) return std::nullopt;
  return ConflictName{.original = parts->stem + parts->ext,
                      .username = std::move(parts->username),
                      .time = std::move(parts->stamp),
                      .mayBeShortened = parts->mayBeShortened};
}

Result<std::vector<ConflictCopy>> findConflictCopies(const std::string& syncDir) {
  std::vector<ConflictCopy> copies;
  std::vector<fs::path> pending = {fs::path()};  // relative to syncDir
  const fs::path root(syncDir);
  while (!pending.empty()) {
    // Moved out before pop_back destroys the element. An empty path stands for the sync directory
    // itself, which both error checks below rely on.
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
    // A failed increment turns the iterator into the end iterator, so the loop stops with ec still
    // set for the check after it. A successful one clears ec, so an error from symlink_status does
    // not outlast its entry.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path relative = dir / it->path().filename();
      const std::string name = it->path().filename().string();
      // Does not follow links: a link is neither directory nor regular file here, so it is passed
      // over and a link back up the tree cannot make the walk endless.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(status)) {
        if (!shouldIgnoreDir(name)) pending.push_back(relative);
      } else if (fs::is_regular_file(status) && !shouldIgnoreFile(name)) {
        if (auto parsed = parseConflictName(name)) {
          std::optional<std::string> original = parsed->original;
          if (parsed->mayBeShortened) {
            original = shortenedOriginal(root / dir, name, parsed->username);
          }
          // An original taken from an uncut name is not looked up on disk, so it may name a file
          // that is no longer there.
          copies.push_back(
              {.copy = syncPath(relative),
               .original = original ? std::optional(syncPath(dir / *original)) : std::nullopt,
               .time = parsed->time});
        }
      }
    }
    // Copies already found in a subdirectory that fails midway stay in the list.
    if (ec && dir.empty()) {
      return fail(Error::fromErrno(fmt::format("read sync directory {}", syncDir), ec.value()));
    }
  }
  // Directory order is unspecified and pending is taken from its end, so the sort is what makes
  // the output repeatable.
  std::sort(copies.begin(), copies.end(),
            [](const ConflictCopy& a, const ConflictCopy& b) { return a.copy < b.copy; });
  return copies;
}

std::string localZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  }
  std::error_code ec;
  const fs::path zone = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = zone.string();
    // "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; 9 is the length of "zoneinfo/".
    const size_t at = text.find("zoneinfo/");
    if (at != std::string::npos) return text.substr(at + 9);
  }
  ::tzset();
  return tzname[0];
}

Result<> Conflicts(const Args& args) {
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  const ClientConfig config = QV_TRY(LoadConfig());
  QV_TRY(checkSyncDir(config));
  // Kept as a Result, not unwrapped at once, so a missing directory can end in success while other
  // errors reach the QV_TRY below.
  auto found = findConflictCopies(config.SyncDir);
  if (!found && found.error().is(std::errc::no_such_file_or_directory)) {
    // Before the first start: nothing synced, so nothing in conflict.
    printOut(asJson ? std::string("[]\n")
                    : fmt::format("No conflict copies: the sync directory {} does not exist yet\n",
                                  config.SyncDir));
    return {};
  }
  const std::vector<ConflictCopy> copies = QV_TRY(std::move(found));
  const std::string zone = localZoneName();
  if (asJson) {
    OrderedJson list = OrderedJson::array();
    for (const ConflictCopy& c : copies) {
      std::string time = c.time;
      // Index 10 is the space between date and time: "2025-03-07 14:05:09.042" becomes
      // "2025-03-07T14:05:09.042".
      time[10] = 'T';
      list.push_back({{"copy", c.copy},
                      {"original", c.original ? OrderedJson(*c.original) : OrderedJson(nullptr)},
                      {"time", time},
                      {"zone_here", zone}});
    }
    // Comes before the empty check, so that no copies print as "[]" and not as a sentence.
    printOut(json::dumpIndented(list) + "\n");
    return {};
  }
  if (copies.empty()) {
    printOut(fmt::format("No conflict copies in {}\n", config.SyncDir));
    return {};
  }
  std::string text;
  for (const ConflictCopy& c : copies) {
    const std::string of = c.original
                               ? fmt::format("of {}", *c.original)
                               : std::string("its name was shortened: the original cannot be told");
    text += fmt::format("{}  ({}, {})\n", c.copy, of, c.time);
  }
  text += fmt::format(
      "Times are as the names give them: the local time of the device that made each copy "
      "(this device's zone: {})\n",
      zone);
  printOut(text);
  return {};
}

}  // namespace quorvel::cli
