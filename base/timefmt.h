// Local-time texts of the sync logic: the RFC 3339 form kept in the state
// ("2025-03-07T14:05:09+01:00", whole seconds, "Z" when the local offset is
// zero) and the millisecond stamp of conflict names ("2025-03-07
// 14:05:09.042"). Both follow the process's time zone (TZ).
//
// Pure functions, thread-safe; nothing can fail.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::string formatRfc3339(std::chrono::system_clock::time_point t);

std::string formatConflictTimestamp(std::chrono::system_clock::time_point t);

// The time an RFC 3339 text names ("2025-03-07T14:05:09Z",
// "2025-03-07T14:05:09.042+01:00"); nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

// A file's modification time from its metadata.
std::chrono::system_clock::time_point modificationTime(const struct stat& st);

}  // namespace quorvel
