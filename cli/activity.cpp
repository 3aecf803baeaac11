// `quorvel activity`: the last things sync did, newest first, read from the
// sync directory's activity file (synccore/state/activity_log.h); works
// whether or not the daemon runs.
#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/daemon_status.h"
#include "cli/output.h"
#include "synccore/state/activity_log.h"

namespace quorvel::cli {

namespace {

// The help text of activity in cli/command_table.cpp names this default too, so a change here
// needs one there.
constexpr size_t kDefaultCount = 20;

struct ActivityOptions {
  size_t count = kDefaultCount;
  bool json = false;
};

// Faults that parseCommandArgs collects are not looked at here, because checkCommandArgs has
// refused them before the command runs. Options are told apart by their long name, so "-n 5"
// arrives as "--count". When one is given twice, the last counts.
Result<ActivityOptions> parseActivityArgs(const Args& args) {
  ActivityOptions o;
  for (const GivenOption& given : parseCommandArgs(*findCommand("activity"), args).options) {
    const std::string_view name = given.option->name;
    if (name == "--json") {
      o.json = true;
    } else if (name == "--count") {
      const std::string& text = given.value;
      size_t n = 0;
      // The number must fill the whole text: "5x" stops at the x, "-1" and an empty text give no
      // number, and one too large for size_t sets ec.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
        return fail(errorf("\"{}\" is no count: -n takes a whole number of 1 or more", text));
      }
      o.count = n;
    }
  }
  return o;
}

std::string listText(const std::vector<ActivityRecord>& newestFirst) {
  std::string text;
  for (const ActivityRecord& r : newestFirst) {
    // A deletion's size is known only when a record of the file told it.
    const bool unknown =
        r.size == 0 && (r.direction == "deleted here" || r.direction == "deleted there");
    const std::string size = unknown ? std::string() : formatBytes(static_cast<double>(r.size));
    // An unknown size still fills its ten columns with blanks, so the paths stay aligned.
    text += fmt::format("{}  {:<13}  {:>10}  {}", r.time, r.direction, size, r.path);
    if (!r.from.empty()) text += fmt::format(" (from {})", r.from);
    text += '\n';
  }
  return text;
}

// Unlike the text list, this gives a deletion of unknown size as 0. "from" is left out when empty.
std::string listJson(const std::vector<ActivityRecord>& newestFirst) {
  OrderedJson list = OrderedJson::array();
  for (const ActivityRecord& r : newestFirst) {
    OrderedJson item = {
        {"time", r.time}, {"direction", r.direction}, {"path", r.path}, {"size", r.size}};
    if (!r.from.empty()) item["from"] = r.from;
    list.push_back(std::move(item));
  }
  return json::dumpIndented(list) + "\n";
}

}  // namespace

Result<> Activity(const Args& args) {
  const ActivityOptions o = QV_TRY(parseActivityArgs(args));
  const ClientConfig config = QV_TRY(LoadConfig());
  QV_TRY(checkSyncDir(config));
  std::vector<ActivityRecord> records = QV_TRY(readActivity(activityFilePath(config.SyncDir)));
  // The newest records stand last, so the surplus goes from the front: of 50 records with a count
  // of 20, the first 30 are erased. Without the size test, end() - count could point before the
  // beginning.
  if (records.size() > o.count) records.erase(records.begin(), records.end() - o.count);
  std::reverse(records.begin(), records.end());
  // JSON is chosen before the test for an empty list, so a script gets an array even when nothing
  // was synced.
  if (o.json) {
    printOut(listJson(records));
  } else if (records.empty()) {
    printOut("Nothing synced yet\n");
  } else {
    printOut(listText(records));
  }
  return {};
}

}  // namespace quorvel::cli
