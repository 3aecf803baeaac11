#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace quorvel {

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  if (tm.tm_gmtoff == 0) return std::string(stamp) + "Z";
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace quorvel
