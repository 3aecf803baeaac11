// What every benchmark prints first, so that its figures can be read
// against the machine they came from, and the scratch directory a
// benchmark works in. Benchmarks only.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::bench {

// "client <bin> (<its version>)", "server <bin>" and "<n> cores, load
// average <1> <5> <15>; page cache warm (not dropped)", a line each.
std::string describeRun(const std::string& quorvelBin, const std::string& devserverBin);

// The directory given (made if missing), or a new one below the temporary
// directory named <prefix>XXXXXX; empty when it cannot be made.
std::string workDirectory(const char* given, std::string_view prefix);

}  // namespace quorvel::bench
