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

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace quorvel
