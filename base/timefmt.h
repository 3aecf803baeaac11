// Local-time text forms used in the state file and in file names.
// Thread-safe (localtime_r).
#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// RFC 3339 with whole seconds and the local offset, "Z" when the offset is
// zero: 2026-03-16T22:33:45+01:00.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace quorvel
