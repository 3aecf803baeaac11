/*
 * Turns activity records into JSON lines and back, and keeps the file they are appended to within
 * a bound. add() only encodes into a memory buffer; flush() appends that buffer and, once the
 * running byte and record counts pass the bound, hands over to compact(). The counts start from
 * one read of the file and are then updated by both, so later appends need not reread it.
 */
#include "synccore/state/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace quorvel {

namespace {

// A record must stay on one line, so this relies on json::appendString to escape line breaks
// inside a text.
void appendLine(std::string& out, const ActivityRecord& r) {
  out += "{\"time\":";
  json::appendString(out, r.time);
  out += ",\"direction\":";
  json::appendString(out, r.direction);
  out += ",\"path\":";
  json::appendString(out, r.path);
  out += fmt::format(",\"size\":{}", r.size);
  if (!r.from.empty()) {
    out += ",\"from\":";
    json::appendString(out, r.from);
  }
  out += "}\n";
}

// A missing "from" is accepted and stays empty, matching appendLine, which leaves the key out; one
// that is not a string rejects the line.
std::optional<ActivityRecord> parseLine(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ActivityRecord r;
  const Json& j = *parsed;
  const auto text = [&](const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("time", r.time) || !text("direction", r.direction) || !text("path", r.path)) {
    return std::nullopt;
  }
  const auto size = j.find("size");
  if (size == j.end() || !size->is_number_integer()) return std::nullopt;
  r.size = size->get<int64_t>();
  if (j.contains("from") && !text("from", r.from)) return std::nullopt;
  return r;
}

std::string stateDir(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string activityFilePath(const std::string& syncDir) {
  return syncDir + "/.quorvel/activity.jsonl";
}

ActivityLog::ActivityLog(const std::string& syncDir, ActivityBound bound)
    : path_(activityFilePath(syncDir)), bound_(bound) {}

void ActivityLog::add(ActivityRecord record) {
  appendLine(buffer_, record);
  ++buffered_;
}

Result<> ActivityLog::flush() {
  if (buffer_.empty()) return {};
  // Both are emptied before any step can fail, so an early return below never leaves old records
  // to be written twice.
  const std::string data = std::exchange(buffer_, {});
  const size_t added = std::exchange(buffered_, 0);
  if (!bytes_) {
    // The first flush learns what the file holds, once.
    auto records = readActivity(path_);
    // bytes_ is still unset here, so the next flush that has records tries the read again.
    if (!records) return fail(std::move(records).error());
    struct stat st {};
    bytes_ = ::stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    records_ = records->size();
  }
  const std::string dir = stateDir(path_);
  // Makes the last directory only: the sync directory itself must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno(fmt::format("create {}", dir), errno));
  }
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(Error::fromErrno(fmt::format("open {}", path_), errno));
  QV_TRY(writeAll(fd.get(), data, path_));
  *bytes_ += data.size();
  records_ += added;
  // Reaching a limit exactly is allowed: with maxRecords 10 the eleventh record triggers the
  // rewrite, which keeps min(11 / 2, 10 / 2) = 5.
  if (*bytes_ > bound_.maxBytes || records_ > bound_.maxRecords) return compact();
  return {};
}

Result<> ActivityLog::compact() {
  std::vector<ActivityRecord> records = QV_TRY(readActivity(path_));
  // The newest half, and within half the byte bound, so that a rewrite is
  // followed by many appends before the next one.
  size_t keep = std::min(records.size() / 2, bound_.maxRecords / 2);
  std::string text;
  for (;;) {
    text.clear();
    for (size_t i = records.size() - keep; i < records.size(); ++i) appendLine(text, records[i]);
    // Halving ends at keep 0 at the latest, where the text is empty.
    if (keep == 0 || text.size() <= bound_.maxBytes / 2) break;
    keep /= 2;
  }
  QV_TRY(writeFileAtomic(path_, text, {.tempPrefix = ".activity-", .tempSuffix = ".tmp"}));
  // Updated only after the rewrite succeeded; otherwise the counts stay past the bound and the
  // next append tries again.
  bytes_ = text.size();
  records_ = keep;
  return {};
}

Result<std::vector<ActivityRecord>> readActivity(const std::string& path) {
  auto text = readFile(path);
  if (!text && text.error().is(std::errc::no_such_file_or_directory)) {
    return std::vector<ActivityRecord>{};
  }
  if (!text) return fail(std::move(text).error());
  std::vector<ActivityRecord> out;
  // A last line without its line break is still being written, or was cut
  // short.
  for (std::string_view line : completeLines(*text)) {
    if (auto r = parseLine(line)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quorvel
