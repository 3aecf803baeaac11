// Small pieces shared by the randomized and crash tests: knobs read from the
// environment (so that one test binary runs a short CI pass and, with a few
// variables set, a long sweep), a seeded random source whose seed is always
// printed, and cheap progress counts used to pick kill points.
//
// Stateless free functions and a plain value type; not shared between threads.
// Nothing here fails loudly: a malformed variable falls back to its default.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvel::e2e {

// The integer in environment variable name, or fallback when it is unset or
// not a number.
int64_t envInt(const char* name, int64_t fallback);

// The seeds to run: QUORVEL_E2E_SEED (one seed, to replay a failure) wins;
// else QUORVEL_E2E_SEEDS seeds counted from QUORVEL_E2E_SEED_BASE (default
// 1); else defaults.
std::vector<uint64_t> seedsFromEnv(const std::vector<uint64_t>& defaults);

// A seeded random source with the helpers the workloads need.
class Dice {
 public:
  explicit Dice(uint64_t seed) : rng_(seed) {}
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items.at(static_cast<size_t>(between(0, static_cast<int64_t>(items.size()) - 1)));
  }

 private:
  std::mt19937_64 rng_;
};

// Regular files below dir, not hashed and not following links; skips the
// daemon's ".quorvel" directory and its ".quorvel-dl-*.tmp" temporary files.
size_t countFiles(const std::string& dir);

}  // namespace quorvel::e2e
