/*
 * Converts between system_clock times and text. Both formatters break the time into floored
 * seconds with split(), turn those into local fields with localTime() and print them. The parser
 * reads its fields as UTC and applies the offset written in the text, so its result does not
 * depend on TZ.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace quorvel {

namespace {

// Seconds and milliseconds since the epoch, floored, so that times before
// 1970 keep a fraction from 0 to 999.
struct Split {
  time_t secs;
  int millis;
};

Split split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long rest = ms % 1000;
  // Division truncates toward zero: a time of -1 ms gives 0 s and -1 ms, which becomes -1 s and
  // 999 ms here.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  return {static_cast<time_t>(secs), static_cast<int>(rest)};
}

std::tm localTime(time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(split(t).secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The sign is printed separately, so both parts come from the magnitude: 19800 s gives 5 and
  // 1800 / 60 = 30, printed as +05:30.
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  return out +
         fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

std::string formatConflictTimestamp(std::chrono::system_clock::time_point t) {
  const Split s = split(t);
  const std::tm tm = localTime(s.secs);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis);
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  // Reads exactly n digits; a text that ends too early gives nullopt before any character is
  // touched.
  const auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto at = [&](size_t i, char c) { return i < text.size() && text[i] == c; };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  // The presence checks come first because the range checks dereference the optionals. Second 60
  // passes, as RFC 3339 allows it for leap seconds.
  if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
      !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':') || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  long long nanos = 0;
  if (at(i, '.')) {
    // The first digit is worth 100,000,000 ns: ".042" adds 0, 40,000,000 and 2,000,000. After the
    // ninth digit scale is 0, so further digits are read but add nothing.
    long long scale = 100'000'000;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      nanos += (text[i] - '0') * scale;
    }
  }
  long offset = 0;
  if (at(i, 'Z') || at(i, 'z')) {
    ++i;
  } else if (at(i, '+') || at(i, '-')) {
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || !at(i + 3, ':')) return std::nullopt;
    // "+05:30" is 19800 s ahead of UTC, so it is subtracted below and 19:35:09 becomes 14:05:09.
    offset = (*oh * 3600L + *om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  using namespace std::chrono;
  // timegm reads the fields as UTC, where mktime would bring in the process's time zone.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(timegm(&tm) - offset) + nanoseconds(nanos)));
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace quorvel
