#include "cli/daemon_status.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace quorvel::cli {

namespace {

OrderedJson timeOrNull(const std::optional<SystemTime>& t) {
  return t ? OrderedJson(formatRfc3339(*t)) : OrderedJson(nullptr);
}

// An absent text is a valid result, an empty optional; text that does not parse is an error
// quoting the key and the text.
Result<std::optional<SystemTime>> readTime(const Json& j, std::string_view key) {
  std::optional<std::string> text;
  QV_TRY(json::read(j, key, text));
  if (!text) return std::optional<SystemTime>();
  std::optional<SystemTime> t = parseRfc3339(*text);
  if (!t) return fail(errorf("json: field \"{}\": not an RFC 3339 time: {}", key, *text));
  return t;
}

// Reads a fixed number of digits at text[pos]; -1 when they are not there.
int digits(std::string_view text, size_t pos, size_t count) {
  // Checked before any character is read, so callers may pass text too short for the field and get
  // -1.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string stateOf(const EngineStatus& s) {
  if (s.paused) return "paused";
  if (s.loginRefused) return "error";
  if (s.offlineSince || s.status == StatusOffline) return "offline";
  if (s.status == StatusError) return "error";
  if (s.status == StatusSyncing || s.transfer || s.inFlight > 0 || s.pending > 0) return "syncing";
  return "idle";
}

DaemonStatus describeEngine(const EngineStatus& s, std::optional<double> bytesPerSecond) {
  DaemonStatus d{
      .state = stateOf(s),
      .offlineSince = s.offlineSince,
      .pending = static_cast<int64_t>(s.pending),
      .inFlight = static_cast<int64_t>(s.inFlight),
      .transfer = s.transfer,
      .heldDeletions = static_cast<int64_t>(s.heldDeletions),
  };
  // The default time point stands for no sync yet, and must stay empty here or it would be shown
  // as a date in 1970.
  if (s.lastSync != SystemTime{}) d.lastSync = s.lastSync;
  if (!s.lastError.empty()) d.lastError = s.lastError;
  if (s.transfer) d.bytesPerSecond = bytesPerSecond;
  return d;
}

namespace {

OrderedJson rateOrNull(const std::optional<int64_t>& rate) {
  return rate ? OrderedJson(*rate) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson toJson(const DaemonStatus& s) {
  OrderedJson transfer = nullptr;
  if (s.transfer) {
    transfer = OrderedJson{
        {"files_done", s.transfer->filesDone},
        {"files_total", s.transfer->filesTotal},
        {"bytes_done", s.transfer->bytesDone},
        {"bytes_total", s.transfer->bytesTotal},
        {"bytes_per_second",
         s.bytesPerSecond ? OrderedJson(std::llround(*s.bytesPerSecond)) : OrderedJson(nullptr)},
    };
  }
  return OrderedJson{
      {"state", s.state},
      {"last_sync", timeOrNull(s.lastSync)},
      {"last_error", s.lastError ? OrderedJson(*s.lastError) : OrderedJson(nullptr)},
      {"offline_since", timeOrNull(s.offlineSince)},
      {"pending", s.pending},
      {"in_flight", s.inFlight},
      {"transfer", std::move(transfer)},
      {"held_deletions", s.heldDeletions},
      {"limits", s.limits ? OrderedJson{{"upload", rateOrNull(s.limits->upload)},
                                        {"download", rateOrNull(s.limits->download)}}
                          : OrderedJson(nullptr)},
      {"syncs_as", s.syncsAs
                       ? OrderedJson{{"account", s.syncsAs->account}, {"server", s.syncsAs->server}}
                       : OrderedJson(nullptr)},
  };
}

Result<DaemonStatus> daemonStatusFromJson(const Json& j) {
  if (!j.is_object()) return fail(json::typeError(j, "object"));
  DaemonStatus s;
  QV_TRY(json::read(j, "state", s.state));
  if (s.state.empty()) return fail(Error("json: field \"state\" missing"));
  s.lastSync = QV_TRY(readTime(j, "last_sync"));
  QV_TRY(json::read(j, "last_error", s.lastError));
  s.offlineSince = QV_TRY(readTime(j, "offline_since"));
  QV_TRY(json::read(j, "pending", s.pending));
  QV_TRY(json::read(j, "in_flight", s.inFlight));
  QV_TRY(json::read(j, "held_deletions", s.heldDeletions));
  if (auto l = j.find("limits"); l != j.end() && !l->is_null()) {
    if (!l->is_object()) return fail(json::typeError(*l, "object"));
    RateLimits limits;
    QV_TRY(json::read(*l, "upload", limits.upload));
    QV_TRY(json::read(*l, "download", limits.download));
    s.limits = limits;
  }
  if (auto a = j.find("syncs_as"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return fail(json::typeError(*a, "object"));
    DaemonAccount account;
    QV_TRY(json::read(*a, "account", account.account));
    QV_TRY(json::read(*a, "server", account.server));
    s.syncsAs = std::move(account);
  }
  if (auto t = j.find("transfer"); t != j.end() && !t->is_null()) {
    if (!t->is_object()) return fail(json::typeError(*t, "object"));
    TransferProgress p;
    QV_TRY(json::read(*t, "files_done", p.filesDone));
    QV_TRY(json::read(*t, "files_total", p.filesTotal));
    QV_TRY(json::read(*t, "bytes_done", p.bytesDone));
    QV_TRY(json::read(*t, "bytes_total", p.bytesTotal));
    std::optional<int64_t> rate;
    QV_TRY(json::read(*t, "bytes_per_second", rate));
    s.transfer = p;
    if (rate) s.bytesPerSecond = static_cast<double>(*rate);
  }
  return s;
}

std::optional<SystemTime> parseRfc3339(std::string_view text) {
  // 20 is the 19 characters of date and time plus at least one of zone, which makes the fixed
  // indexes and substr(19) below valid.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = digits(text, 0, 4) - 1900;
  tm.tm_mon = digits(text, 5, 2) - 1;
  tm.tm_mday = digits(text, 8, 2);
  tm.tm_hour = digits(text, 11, 2);
  tm.tm_min = digits(text, 14, 2);
  tm.tm_sec = digits(text, 17, 2);
  // A field that digits() refused arrives as -1 less its base and fails here: a bad year becomes
  // -1901, a bad month -2. Second 60 admits a leap second, which timegm carries into the next
  // minute.
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  long offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    const int hours = digits(zone, 1, 2);
    const int minutes = digits(zone, 4, 2);
    // The size test comes first, so zone[0] and zone[3] are read only when they exist. Fractional
    // seconds end up in zone and are refused: ".5Z" has 3 characters, not 6.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || hours < 0 ||
        minutes < 0) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  }
  // timegm takes the fields as UTC whatever the local zone. 14:05:09+02:00 has offset 7200, which
  // is subtracted to give 12:05:09 UTC.
  const time_t utc = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(utc);
}

std::string formatLocalTime(SystemTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each unit lasts until the next one reaches 2, so no singular is needed: 119 gives "119 s ago",
// 120 gives "2 min ago". A t later than now gives a negative count and reads "just now".
std::string formatAgo(SystemTime t, SystemTime now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (secs < 5) return "just now";
  if (secs < 120) return fmt::format("{} s ago", secs);
  if (secs < 2 * 3600) return fmt::format("{} min ago", secs / 60);
  if (secs < 2 * 86400) return fmt::format("{} h ago", secs / 3600);
  return fmt::format("{} days ago", secs / 86400);
}

std::string formatProgress(const TransferProgress& p, std::optional<double> bytesPerSecond) {
  std::string text = fmt::format("{} of {} {}, {} of {}", p.filesDone, p.filesTotal,
                                 p.filesTotal == 1 ? "file" : "files",
                                 formatBytes(static_cast<double>(p.bytesDone)),
                                 formatBytes(static_cast<double>(p.bytesTotal)));
  if (bytesPerSecond) text += fmt::format(", {}/s", formatBytes(*bytesPerSecond));
  return text;
}

std::string formatBytes(double bytes) {
  if (bytes < 1024) return fmt::format("{} B", std::llround(bytes));
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = bytes / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger counts grow in TiB: 2048 TiB prints as "2048.0 TiB". For
  // 3145728 bytes, value starts at 3072 and one pass gives "3.0 MiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string formatLimits(const RateLimits& limits) {
  const auto rate = [](const std::optional<int64_t>& r) {
    return r ? formatBytes(static_cast<double>(*r)) + "/s" : std::string("unlimited");
  };
  return fmt::format("up {}, down {}", rate(limits.upload), rate(limits.download));
}

}  // namespace quorvel::cli
