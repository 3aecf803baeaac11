// Deterministic mutations of seed inputs, for running the harnesses without
// a coverage-guided fuzzer. The same seed number gives the same inputs on
// every machine, so an input that failed in CI can be made again from the
// seed number and its position alone.
//
// Not thread-safe; one Mutator per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

class Mutator {
 public:
  // tokens: fragments to splice in (see Harness::tokens).
  Mutator(uint64_t seed, std::span<const std::string_view> tokens,
          std::span<const std::string_view> moreTokens = {});

  // A variant of input made by one to eight random edits: bit flips, byte
  // changes, insertions, deletions, copies of a range, tokens, long runs of
  // one token (deep nesting), a splice with `other`, truncation and a value
  // of a JSON text swapped for a token.
  std::string mutate(std::string_view input, std::string_view other);

  // Inputs grow no longer than this, except by a long run of one token.
  static constexpr size_t kMaxSize = 64 * 1024;

 private:
  uint64_t next();
  // Uniform in [0, n); n > 0.
  size_t below(size_t n);
  std::string_view token();
  void edit(std::string& s, std::string_view other);

  uint64_t state_;
  std::span<const std::string_view> tokens_, moreTokens_;
};

}  // namespace quorvel::fuzz
