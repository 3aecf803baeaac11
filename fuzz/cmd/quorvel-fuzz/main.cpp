// quorvel-fuzz: runs inputs through one fuzz harness.
//
//   quorvel-fuzz HARNESS [FILE...]   each FILE (standard input when none)
//   quorvel-fuzz --list              the harnesses' names
//   quorvel-fuzz --dict HARNESS      the harness's tokens as an AFL++ dictionary
//
// It is the target that AFL++ runs (one input per process, given as a file
// through @@) and the way to replay an input that a fuzzer saved. A broken
// promise aborts the process; it exits with 0 when every input passed.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/fileutil.h"
#include "fuzz/harness.h"

namespace {

using quorvel::fuzz::Harness;

int usage() {
  fmt::print(stderr,
             "usage: quorvel-fuzz HARNESS [FILE...]\n"
             "       quorvel-fuzz --list\n"
             "       quorvel-fuzz --dict HARNESS\n");
  return 2;
}

// One AFL++ dictionary entry: a quoted string with \xNN for anything but
// plain printable characters.
std::string dictEntry(std::string_view token) {
  std::string out = "\"";
  for (unsigned char c : token) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

void printDict(const Harness& h) {
  int n = 0;
  for (std::string_view t : h.tokens) fmt::print("t{}={}\n", n++, dictEntry(t));
  if (!h.json) return;
  for (std::string_view t : quorvel::fuzz::jsonTokens()) fmt::print("t{}={}\n", n++, dictEntry(t));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view first = argv[1];
  if (first == "--list") {
    for (const Harness& h : quorvel::fuzz::allHarnesses()) fmt::print("{}\n", h.name);
    return 0;
  }
  if (first == "--dict") {
    const Harness* h = argc == 3 ? quorvel::fuzz::findHarness(argv[2]) : nullptr;
    if (!h) return usage();
    printDict(*h);
    return 0;
  }
  const Harness* h = quorvel::fuzz::findHarness(first);
  if (!h) {
    fmt::print(stderr, "quorvel-fuzz: no harness called {}\n", first);
    return usage();
  }
  if (argc == 2) {
    const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    quorvel::fuzz::runHarness(*h, input);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    auto input = quorvel::readFile(argv[i]);
    if (!input) {
      fmt::print(stderr, "quorvel-fuzz: {}\n", input.error());
      return 1;
    }
    quorvel::fuzz::runHarness(*h, *input);
  }
  return 0;
}
