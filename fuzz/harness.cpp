/*
 * Keeps the table of harnesses, finds them by name and turns broken promises into aborts.
 * runHarness hands the input to the harness's function; a failed check in there and an escaped
 * exception both end in fuzzFailure, which does not return. The failure hook is one global shared
 * by every harness.
 */
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace quorvel::fuzz {

namespace {

void (*gFailureHook)() = nullptr;

// The integers straddle the 64-bit limits: 9223372036854775807 fits int64_t, 9223372036854775808
// does not.
constexpr std::string_view kJsonTokens[] = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ":",
    ",",
    "null",
    "true",
    "false",
    "0",
    "-0",
    "-1",
    "1.5",
    "1e308",
    "1e400",
    "-1e-400",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "\"\"",
    "\\\"",
    "\\\\",
    "\\u0000",
    "\\u003c",
    "\\ud800",
    "\\udc00",
    "\\ud83d\\ude00",
    "\xc3\xa9",
    "\xe2\x82",
    "\xff",
    "\xed\xa0\x80",
    "{}",
    "[]",
    "[[[[[[[[",
    "{\"a\":{\"a\":{\"a\":",
    " \t\r\n",
};

}  // namespace

std::span<const std::string_view> jsonTokens() {
  return kJsonTokens;
}

std::span<const Harness> allHarnesses() {
  // Built on the first call and kept until exit, so pointers from findHarness stay valid.
  static const std::vector<Harness> harnesses = {
      wireRecordsHarness(), notificationHarness(), stateFileHarness(), stateJournalHarness(),
      configFileHarness(),  multipartHarness(),    base64Harness(),    jsonHarness(),
  };
  return harnesses;
}

const Harness* findHarness(std::string_view name) {
  for (const Harness& h : allHarnesses()) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

void runHarness(const Harness& harness, std::string_view input) {
  // Decoders promise error values; an exception that reaches this far is a
  // broken promise like any other.
  try {
    harness.run(input);
  } catch (const std::exception& e) {
    fuzzFailure(harness.name, fmt::format("threw {}", e.what()));
  } catch (...) {
    fuzzFailure(harness.name, "threw a non-standard exception");
  }
}

void setFailureHook(void (*hook)()) {
  gFailureHook = hook;
}

void fuzzFailure(std::string_view harness, std::string_view what) {
  fmt::print(stderr, "fuzz harness {} found a fault: {}\n", harness, what);
  std::fflush(stderr);
  // The hook runs after the message is out, and abort follows even when it returns.
  if (gFailureHook) gFailureHook();
  std::abort();
}

std::string preview(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Doubled so that a backslash in the input cannot be mistaken for the start of an escape
    // written below.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  // The limit counts input bytes, not output characters: 250 bytes of 0xff at limit 200 give 800
  // characters, then "... (250 bytes)".
  if (bytes.size() > limit) out += fmt::format("... ({} bytes)", bytes.size());
  return out;
}

}  // namespace quorvel::fuzz
