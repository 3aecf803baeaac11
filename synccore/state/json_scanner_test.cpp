/*
 * Holds the scanner to the JSON library as its reference. expectAsLibrary() reads a text with both
 * and compares outcomes and events, first for several piece sizes and then with the handler
 * stopping at one event after another. The tests feed it lists of good and malformed texts, UTF-8
 * sequences at the edges of their ranges, and random mutations of the good texts. A read that
 * fails has no counterpart in the library and gets a test of its own.
 */
#include "synccore/state/json_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include "synccore/testing/state_references.h"

namespace quorvel {
namespace {

// The events are kept beside the outcome because two readings can end alike and still have
// reported different values on the way.
struct Reading {
  Result<JsonOutcome> outcome;
  std::vector<std::string> events;
};

// Turns a result into text, error message included, so that two of them can be compared and
// printed in one assertion.
std::string describe(const Result<JsonOutcome>& r) {
  if (!r) return "error: " + r.error().message();
  return *r == JsonOutcome::Complete  ? "complete"
         : *r == JsonOutcome::Stopped ? "stopped"
                                      : "refused";
}

// The scanner reading the text in pieces of `piece` bytes, each read
// handing over at most `piece` bytes.
Reading scanned(std::string_view text, size_t piece, int stopAt = -1) {
  EventRecorder r(stopAt);
  size_t at = 0;
  JsonScanner scanner(
      [&](char* into, size_t room) -> Result<size_t> {
        // room can be larger than piece, because the scanner's buffer has its lookahead on top.
        // Once the text is used up the last term is 0, which tells the scanner that it has ended.
        const size_t n = std::min({room, piece, text.size() - at});
        std::memcpy(into, text.data() + at, n);
        at += n;
        return n;
      },
      piece);
  auto outcome = scanner.scan(r);
  return {std::move(outcome), std::move(r.events)};
}

Reading library(std::string_view text, int stopAt = -1) {
  EventRecorder r(stopAt);
  auto outcome = parseWithLibrary(text, r);
  return {std::move(outcome), std::move(r.events)};
}

// Whatever the scanner takes, it gives exactly the library's events and
// outcome; what the library takes, the scanner takes too, but for the few
// texts it leaves to the library.
void expectAsLibrary(std::string_view text, bool mayRefuse = false) {
  const Reading lib = library(text);
  // With pieces of 1 each byte is a read of its own, which splits escapes and UTF-8 sequences at
  // every place; 4096 holds any of the listed texts whole.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(fmt::format("{:?} in pieces of {}", text, piece));
    const Reading got = scanned(text, piece);
    ASSERT_TRUE(got.outcome);
    if (*got.outcome == JsonOutcome::Refused) {
      // A refusal is right when the library reports an error; for a text that the library takes it
      // needs mayRefuse.
      EXPECT_TRUE(mayRefuse || !lib.outcome) << "the library takes it";
      continue;
    }
    ASSERT_TRUE(lib.outcome) << lib.outcome.error().message();
    EXPECT_EQ(*got.outcome, *lib.outcome);
    EXPECT_EQ(got.events, lib.events);
  }
  // Stopped by the handler anywhere, the scanner stops where the library does.
  if (lib.outcome && *lib.outcome == JsonOutcome::Complete) {
    for (int stop = 0; stop < static_cast<int>(lib.events.size()); ++stop) {
      const Reading got = scanned(text, 3, stop);
      const Reading want = library(text, stop);
      if (got.outcome && *got.outcome == JsonOutcome::Refused) continue;
      ASSERT_EQ(describe(got.outcome), describe(want.outcome)) << text << " stopped at " << stop;
      EXPECT_EQ(got.events, want.events) << text << " stopped at " << stop;
    }
  }
}

// Includes numbers on both sides of a limit: 18446744073709551615 is the largest uint64, and the
// next one up becomes a double. The runs of 300 letters outgrow the buffer of 69 bytes that pieces
// of 5 give, so that string has to pass through scratch_.
const std::vector<std::string> kTaken = {
    R"({})",
    R"([])",
    R"( {"a" : 1 , "b":[true,false,null,{}], "c":{"d":[[]]}} )",
    "\t\r\n{\"x\":\"y\"}\n",
    R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r\u0000\uFFFF")",
    "\"é日本😀\x7f\"",
    R"({"key \u0026 \"quoted\"": "value"})",
    R"("\ud7ff\ue000\udbff\udfff\ud800\udc00\u0041\u00FF")",
    R"([0, -0, 12, -12, 1.5, -1.5e10, 1E+2, 2e-3, 0.0])",
    R"([18446744073709551615, 18446744073709551616, -9223372036854775808])",
    R"([-9223372036854775809, 9223372036854775807, 1e308, 2.5e-308])",
    "true",
    "null",
    "5",
    "\"" + std::string(300, 'a') + "\\n" + std::string(300, 'b') + "\"",
    "{\"" + std::string(200, 'k') + "\":\"" + std::string(100, 'v') + "\"}",
    "[" + std::string(40, '[') + std::string(40, ']') + "]",
    std::string("{}\0\t\xff{", 6),  // a NUL byte ends the text, as for the library
    std::string("[1, 2] \0", 8),
};

// Many of these begin well and fail at a later token: 01 is a 0 with a stray 1 behind it, and
// {"a":1}} has one bracket too many.
const std::vector<std::string> kMalformed = {
    "",
    " ",
    "{",
    R"({"a"})",
    R"({"a":})",
    "[1,]",
    "{,}",
    "01",
    "-",
    "1.",
    "1e",
    "1e+",
    ".5",
    "+1",
    "tru",
    "nul",
    "falsey",
    R"("abc)",
    "\"\x01\"",
    "\"\xff\"",
    "\"\xc3\"",
    "\"\xc3\x28\"",
    "\"\xed\xa0\x80\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xe0\x80\x80\"",
    R"("\ud800")",
    R"("\ud800\u0041")",
    R"("\ud800\ud800")",
    R"("\ud800\")",
    R"("\udc00")",
    R"("\x")",
    R"("\u12")",
    "{} x",
    "[1] [2]",
    "1e400",
    "-1e400",
    "{\"a\":1}}",
    "]",
    "{\"a\" 1}",
    "[1 2]",
    "'a'",
    std::string(1, '\0'),
    "{\"a\":1,}",
    std::string("[1,\0]", 5),
    std::string("{\"a\"\0:1}", 9),
};

TEST(JsonScannerTest, TakesWhatTheLibraryTakesWithTheSameEvents) {
  for (const std::string& text : kTaken) {
    expectAsLibrary(text);
    const Reading got = scanned(text, 5);
    ASSERT_TRUE(got.outcome);
    // Asserted separately, since agreement with the library would also hold if both had stopped
    // early.
    EXPECT_EQ(*got.outcome, JsonOutcome::Complete) << text;
  }
}

TEST(JsonScannerTest, RefusesWhatTheLibraryRefuses) {
  for (const std::string& text : kMalformed) {
    expectAsLibrary(text);
    // expectAsLibrary() is also content when both readers take a text, so the two refusals are
    // checked by themselves.
    EXPECT_FALSE(library(text).outcome) << fmt::format("{:?}", text);
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      const Reading got = scanned(text, piece);
      ASSERT_TRUE(got.outcome);
      EXPECT_EQ(*got.outcome, JsonOutcome::Refused) << fmt::format("{:?}", text);
    }
  }
  // What the scanner leaves to the library although it is well-formed.
  expectAsLibrary("\xEF\xBB\xBF{}", true);
  // With pieces of 1, the 70 digits run past the 64 bytes made ready and the number is refused.
  // With 4096 the closing bracket is in the buffer too, and the number is taken as a double.
  expectAsLibrary("[" + std::string(70, '1') + "]", true);
  expectAsLibrary("[1e-400]", true);
}

// Every lead byte with second bytes at the edges of every range RFC 3629
// gives, and the continuation bytes after them: well-formed or not, as the
// library says.
TEST(JsonScannerTest, Utf8AsTheLibraryReadsIt) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    // 7F and C0 lie just outside the continuation bytes. 8F and 90 straddle the limits that follow
    // F4 and F0, 9F and A0 those that follow ED and E0.
    for (int second : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0}) {
      for (const std::string_view rest : {"", "\x80", "\x80\xBF", "\x7F\x80", "\x80\xC0"}) {
        std::string text = "\"";
        text += static_cast<char>(lead);
        text += static_cast<char>(second);
        text += rest;
        text += "\"";
        // An ASSERT inside expectAsLibrary() leaves just that function; the wrapper ends the whole
        // test at the first bad text.
        ASSERT_NO_FATAL_FAILURE(expectAsLibrary(text));
      }
    }
  }
}

// Texts near the valid ones, from random insertions, deletions and
// replacements of the bytes JSON cares about.
TEST(JsonScannerTest, MutatedTextsReadAsTheLibraryReadsThem) {
  const std::string alphabet = "{}[]:,\"\\ -+.eE0159tfnlrsuaxD\x80\xbf\xc3\xe2\xed\xf0\x01\n";
  // The seed is fixed and the C++ standard defines the generator's output, so a failing round
  // fails again on the next run.
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text = kTaken[rng() % kTaken.size()];
    // One to three edits leave most of the text intact, so that the damage is met in the middle of
    // otherwise good JSON.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          // at is below the size of a text that is not empty, so a byte is inserted before an
          // existing one and not appended.
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (!text.empty()) text.erase(at, 1);
          break;
        default:
          if (!text.empty()) text[at] = c;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectAsLibrary(text));
  }
}

TEST(JsonScannerTest, AFailedReadIsTheError) {
  int calls = 0;
  // The first read gives 5 bytes, enough for the byte order mark check. The lookahead for the
  // first token then needs 64, so the second read fails before any event is sent.
  JsonScanner scanner([&](char* into, size_t) -> Result<size_t> {
    if (++calls > 1) return fail(Error("read broke"));
    std::memcpy(into, "{\"a\":", 5);
    return 5;
  });
  EventRecorder r;
  auto outcome = scanner.scan(r);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "read broke");
}

}  // namespace
}  // namespace quorvel
