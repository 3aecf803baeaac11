/*
 * Measures how long a written file takes to show up at another path, and sums up many such times.
 * editArrival writes once and polls; its callers gather the seconds, which describeLatencies turns
 * into one line with percentile's help.
 */
#include "bench/edit_latency.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace quorvel::bench {

Result<std::optional<double>> editArrival(const std::string& writePath, const std::string& readPath,
                                          const std::string& content,
                                          std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  QV_TRY_WRAP(writeFile(writePath, content, 0644), "write {}", writePath);
  const auto written = Clock::now();
  // content must differ from what readPath held before, or the first read matches the old copy.
  for (;;) {
    // A missing or half-written copy is simply not there yet.
    if (auto seen = readFile(readPath); seen && *seen == content) {
      return std::chrono::duration<double>(Clock::now() - written).count();
    }
    if (Clock::now() - written > timeout) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Twenty values with p 0.5 give index 10, the eleventh smallest; the clamp keeps p 1 inside the
  // vector.
  const size_t i =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[i];
}

std::string describeLatencies(const std::vector<double>& seconds) {
  // percentile needs at least one value.
  if (seconds.empty()) return "no edits";
  return fmt::format("median {:.3f} s, p90 {:.3f} s, min {:.3f} s, max {:.3f} s ({} edits)",
                     percentile(seconds, 0.5), percentile(seconds, 0.9),
                     *std::min_element(seconds.begin(), seconds.end()),
                     *std::max_element(seconds.begin(), seconds.end()), seconds.size());
}

}  // namespace quorvel::bench
