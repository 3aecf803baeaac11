/*
 * Collects the client's version, the core count and the load averages into the text printed before
 * a benchmark's figures, and prepares the directory that its data goes into.
 */
#include "bench/run_header.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testutil/process.h"

namespace quorvel::bench {

std::string describeRun(const std::string& quorvelBin, const std::string& devserverBin) {
  const auto version = testutil::runProcess({quorvelBin, "version"});
  // Read as text and printed as it stands: if the file cannot be opened, the three strings stay
  // empty and the line has gaps.
  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5, load15;
  loadavg >> load1 >> load5 >> load15;
  return fmt::format(
      "client {} ({})\nserver {}\n{} cores, load average {} {} {}; page cache warm (not "
      "dropped)\n",
      quorvelBin, version.out.substr(0, version.out.find('\n')), devserverBin,
      ::sysconf(_SC_NPROCESSORS_ONLN), load1, load5, load15);
}

std::string workDirectory(const char* given, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (given) {
    // A directory that already exists is no error here, so the one returned may hold files
    // already.
    fs::create_directories(given, ec);
    return ec ? std::string() : std::string(given);
  }
  // mkdtemp writes over the six X in name's own buffer, so name holds the real path afterwards.
  std::string name = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  return ::mkdtemp(name.data()) ? name : std::string();
}

}  // namespace quorvel::bench
