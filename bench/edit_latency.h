// How long one edit takes to reach another device: the benchmarks write a
// file in one sync directory and poll the other's copy until it holds
// exactly the new content.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::bench {

// Writes content to writePath, then polls readPath (every 2 ms) until it
// holds exactly content; the seconds from the end of the write, or nullopt
// when timeout passed first.
Result<std::optional<double>> editArrival(const std::string& writePath, const std::string& readPath,
                                          const std::string& content,
                                          std::chrono::milliseconds timeout);

// The value below which the fraction p (0-1) of values lie; values must not
// be empty.
double percentile(std::vector<double> values, double p);

// "median 0.702 s, p90 0.81 s, max 1.20 s (20 edits)", or "no edits".
std::string describeLatencies(const std::vector<double>& seconds);

}  // namespace quorvel::bench
