/*
 * Checks the word-at-a-time scanners against simpler answers: plainRun against a byte-by-byte loop
 * for both kinds of run, and the UTF-8 functions against a table of sequences with their lengths.
 * Both plain-run tests send their strings through expectRunsAgree, one over a systematic grid, the
 * other over random text from a fixed seed.
 */
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorvel::json::scan {
namespace {

// The length of the plain run as a byte-by-byte loop finds it.
template <Run kind>
size_t plainRunByBytes(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && plainByte<kind>(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

template <Run kind>
void expectRunsAgree(const std::string& s) {
  EXPECT_EQ(plainRun<kind>(s.data(), s.data() + s.size()), plainRunByBytes<kind>(s))
      << testing::PrintToString(s);
}

TEST(JsonScanTest, EveryByteAtEveryPlaceOfAWord) {
  // Fillers next to the byte tried: the plain bytes nearest the borders of
  // the tested ranges, where a borrow would go wrong first.
  for (const char filler : {' ', '!', '#', '[', ']', '~', '\x7f', '%', '=', '?'}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < 12; ++at) {
        // Twenty bytes make two words and a tail of four. With a quote at place 9, the first word
        // passes, the second stops, and the byte loop must settle on 9.
        std::string s(20, filler);
        s[at] = static_cast<char>(b);
        expectRunsAgree<Run::read>(s);
        expectRunsAgree<Run::write>(s);
      }
    }
  }
}

TEST(JsonScanTest, RandomTexts) {
  std::mt19937_64 rng(7);
  const std::string hard = "\"\\<>&\x1f\x20\x7f\x80\xff!%'=?";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so empty strings and ones shorter than a word occur too.
    std::string s(rng() % 40, 'a');
    for (char& c : s) {
      c = rng() % 4 == 0 ? hard[rng() % hard.size()] : static_cast<char>(0x20 + rng() % 0x5f);
    }
    expectRunsAgree<Run::read>(s);
    expectRunsAgree<Run::write>(s);
  }
}

TEST(JsonScanTest, Utf8Sequences) {
  struct Case {
    const char* bytes;
    size_t length;  // 0: not well-formed
  };
  const Case cases[] = {
      {"\xc3\xa9", 2},
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xe0\xa0\x80", 3},
      {"\xe2\x82\xac", 3},
      {"\xed\x9f\xbf", 3},
      {"\xee\x80\x80", 3},
      {"\xef\xbf\xbf", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf3\xbf\xbf\xbf", 4},
      {"\x80", 0},
      {"\xbf", 0},
      {"\xc0\x80", 0},
      {"\xc1\xbf", 0},
      {"\xc3", 0},
      {"\xc3(", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xed\xa0\x80", 0},
      {"\xed\xbf\xbf", 0},
      {"\xe2\x82", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"\xf0\x90\x80", 0},
  };
  for (const Case& c : cases) {
    // Built from a C string, which works because no case holds a zero byte.
    const std::string s = c.bytes;
    EXPECT_EQ(utf8Sequence(s.data(), s.data() + s.size()), c.length) << testing::PrintToString(s);
    // The ten letters in front make validUtf8 skip one word and two single bytes before it meets
    // the sequence; the 'k' behind cannot complete a truncated one.
    const std::string text = "abcdefghij" + s + "klmnopqrstu";
    EXPECT_EQ(validUtf8(text.data(), text.data() + text.size()), c.length != 0)
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quorvel::json::scan
