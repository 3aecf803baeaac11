// Fuzz harnesses for every decoder that reads bytes from outside the
// program: the server's records and notification messages, the state file,
// the configuration file, the reference server's multipart reader, and the
// base64 and JSON helpers beneath them.
//
// A harness takes any bytes, feeds them to its decoder and checks the
// decoder's promises: it answers with an error value instead of throwing or
// crashing, whatever it accepts survives being written and read back
// unchanged, and so on. A broken promise ends the process through
// fuzzFailure(), so that AFL++ and the sanitizers count it as a crash.
//
// Harnesses keep no state between calls and may run on any thread. The same
// harnesses serve the seeded mutation test (harness_test.cpp), the
// quorvel-fuzz driver for AFL++ and the replay of a saved input.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::fuzz {

struct Harness {
  std::string_view name;  // also the directory of its seeds: fuzz/corpus/<name>
  void (*run)(std::string_view input);
  // Fragments worth splicing into inputs: the keys, literals and separators
  // that the decoder looks for. Also written out as the AFL++ dictionary
  // (quorvel-fuzz --dict).
  std::span<const std::string_view> tokens;
  // Whether the input is JSON text, so that JSON's own tokens help too.
  bool json = false;
};

std::span<const Harness> allHarnesses();
// The harness called `name`, or nullptr.
const Harness* findHarness(std::string_view name);

// Runs one input through a harness; an exception that escapes the decoder
// is reported like any other broken promise.
void runHarness(const Harness& harness, std::string_view input);

// Reports a broken promise of `harness` on standard error, runs the failure
// hook and aborts.
[[noreturn]] void fuzzFailure(std::string_view harness, std::string_view what);

// Called by fuzzFailure just before it aborts; the mutation test uses it to
// save the input that failed. Not thread-safe: set it before running inputs.
void setFailureHook(void (*hook)());

// Checks a promise; the message is formatted only when it is broken.
#define QV_FUZZ_CHECK(harness, cond, ...)                                         \
  do {                                                                            \
    if (!(cond)) ::quorvel::fuzz::fuzzFailure(harness, fmt::format(__VA_ARGS__)); \
  } while (0)

// Input shortened and escaped for a failure message.
std::string preview(std::string_view bytes, size_t limit = 200);

// The harnesses, one per decoder family (each in its own file).
Harness wireRecordsHarness();
Harness notificationHarness();
Harness stateFileHarness();
Harness stateJournalHarness();
Harness configFileHarness();
Harness multipartHarness();
Harness base64Harness();
Harness jsonHarness();

// JSON's literals, separators and awkward numbers and escapes.
std::span<const std::string_view> jsonTokens();

}  // namespace quorvel::fuzz
