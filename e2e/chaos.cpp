/*
 * Reads test settings from the environment and counts files as a rough measure of progress. Seed
 * selection goes through envInt, so a malformed variable acts like an unset one.
 */
#include "e2e/chaos.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quorvel::e2e {

namespace fs = std::filesystem;

int64_t envInt(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view s(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that doesn't fit, so "12x" parses as 12 and only the
  // end check rejects it.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return value;
}

std::vector<uint64_t> seedsFromEnv(const std::vector<uint64_t>& defaults) {
  // Seed 0 is valid; a negative value counts as unset.
  if (const int64_t one = envInt("QUORVEL_E2E_SEED", -1); one >= 0) {
    return {static_cast<uint64_t>(one)};
  }
  const int64_t count = envInt("QUORVEL_E2E_SEEDS", 0);
  if (count <= 0) return defaults;
  const int64_t base = envInt("QUORVEL_E2E_SEED_BASE", 1);
  std::vector<uint64_t> seeds;
  // A count of 3 with base 5 gives 5, 6, 7.
  for (int64_t i = 0; i < count; ++i) seeds.push_back(static_cast<uint64_t>(base + i));
  return seeds;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  // A missing directory counts as 0.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".quorvel") {
      it.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".quorvel-dl-") && name.ends_with(".tmp")) continue;
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace quorvel::e2e
