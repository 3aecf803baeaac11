// The fast readers, of documents and of events, against nlohmann's parser:
// hard cases and random texts, whole and damaged.
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_events.h"
#include "base/json_reference.h"
#include "base/json_test_pieces.h"

namespace quorvel {
namespace {

using namespace jsontest;

// json::parse and nlohmann agree on text: the identical document, or the
// same error.
void expectSameParse(std::string_view text) {
  // The assertion on has_value comes first because both results are dereferenced below. A failed
  // ASSERT leaves only this helper, so callers that loop must check for failure themselves.
  const auto fast = json::parse(text);
  const auto plain = json::reference::parse(text);
  ASSERT_EQ(fast.has_value(), plain.has_value()) << testing::PrintToString(std::string(text));
  if (plain) {
    EXPECT_TRUE(json::reference::identical(*fast, *plain))
        << testing::PrintToString(std::string(text));
  } else {
    EXPECT_EQ(fast.error().message(), plain.error().message());
  }
}

// An event handler that writes every event down; the call numbered stopAt
// (from 1) returns false.
struct Recorder {
  std::vector<std::string> events;
  // The default is a count no run reaches, so the handler never stops the reading.
  size_t stopAt = SIZE_MAX;

  // The event is stored before the count is compared, so the stopping event is recorded too: with
  // stopAt 1 the first event is kept and its call returns false.
  bool note(std::string event) {
    events.push_back(std::move(event));
    return events.size() != stopAt;
  }
  bool null() { return note("null"); }
  bool boolean(bool b) { return note(b ? "true" : "false"); }
  bool number_integer(int64_t v) { return note(fmt::format("int {}", v)); }
  bool number_unsigned(uint64_t v) { return note(fmt::format("unsigned {}", v)); }
  bool number_float(double v, const std::string& text) {
    // Hexadecimal form shows the double exactly, so a difference in the last bit or in the sign of
    // zero makes the events differ. The source text is compared as well.
    return note(fmt::format("float {:a} {}", v, text));
  }
  bool string(std::string& s) { return note("string " + s); }
  bool binary(Json::binary_t&) { return note("binary"); }
  // The size goes into the event so that both readers must report the same value for an unknown
  // size.
  bool start_object(size_t n) { return note(fmt::format("{{ {}", n)); }
  bool key(std::string& k) { return note("key " + k); }
  bool end_object() { return note("}"); }
  bool start_array(size_t n) { return note(fmt::format("[ {}", n)); }
  bool end_array() { return note("]"); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    // Only sax_parse gets here. Should readEvents accept a text that sax_parse refuses, this extra
    // event makes the two lists differ.
    events.push_back("error");
    return false;
  }
};

// Whether readEvents reads text (to the end, or until the handler stops
// it); when it does, sax_parse must call the handler with the same events.
bool eventsAgree(std::string_view text, size_t stopAt = SIZE_MAX) {
  Recorder fast{.stopAt = stopAt};
  const json::EventsRead read = json::readEvents(text, fast);
  // Nothing is compared after giving up, so a caller that expects the text to be read must check
  // for true.
  if (read == json::EventsRead::gaveUp) return false;
  Recorder plain{.stopAt = stopAt};
  const bool whole = Json::sax_parse(text, &plain);
  // sax_parse returns false both for an error and for a stopped handler; as an error also adds an
  // event, the comparison of the lists tells the two apart.
  EXPECT_EQ(whole, read == json::EventsRead::done) << testing::PrintToString(std::string(text));
  EXPECT_EQ(fast.events, plain.events) << testing::PrintToString(std::string(text));
  return true;
}

// Inserts a two-byte JSON escape, a backslash and an n, after `at` plain bytes. At 0 it directly
// follows the opening quote, at 20000 it directly precedes the closing one; a larger value makes
// insert throw.
std::string withEscapeAt(size_t at) {
  std::string s(20000, 'Q');
  s.insert(at, "\\n");
  return "\"" + s + "\"";
}

TEST(JsonReaderTest, HardCases) {
  struct Case {
    // A std::string rather than a C string, so that texts with a NUL inside keep their full
    // length.
    std::string text;
    bool fast;  // whether the fast reader takes it, or leaves it to nlohmann
  };
  const std::string base64(100000, 'x');
  // The integers sit on the edges of the types: 18446744073709551615 is the largest unsigned value
  // and one more becomes a double; -9223372036854775808 is the smallest signed value and one less
  // becomes a double. -2e-324 lies closer to zero than to the smallest double, about 4.94e-324, so
  // it rounds to zero and is given up.
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{},"d":[]})", true},
      {" \t\r\n[ 1 , {\n\"k\" :\t\"v\" } ]\r\n ", true},
      {R"("\" \\ \/ \b \f \n \r \t")", true},
      {R"("\u0000\u001f\u007f\u00e9\u20AC\uffff\u003c\u003e\u0026")", true},
      {R"("\ud834\udd1e \uD834\uDD1E \udbff\udfff")", true},
      {"\"h\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xf4\x8f\xbf\xbf \x7f\"", true},
      {R"({"a":1,"a":{"b":2}})", true},
      {R"({"a":{"x":1},"a":2,"z":0,"m":[]})", true},
      {"[[],{},[{}],[[[]]]]", true},
      {"0", true},
      {"-0", true},
      {"-123", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
      {"[0.1,-0.0,1e5,1E+5,1e-5,2.5E-3,0e999999999999]", true},
      {"[1.7976931348623157e308,4.9406564584124654e-324,2.2250738585072011e-308]", true},
      {"[true,false,null,\"\"]", true},
      {"\"" + base64 + "\"", true},
      {withEscapeAt(0), true},
      {withEscapeAt(7), true},
      {withEscapeAt(8), true},
      {withEscapeAt(20000), true},
      {"\"" + base64 + "\xc3\xa9" + base64 + "\"", true},
      {"{\"" + base64 + "\":\"" + base64 + "\"}", true},
      {std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'), true},
      {"[\"[[[{{{\\\"\"]", true},
      // Given to nlohmann, which accepts them.
      {"\xef\xbb\xbf{}", false},
      {std::string("{}\0junk", 7), false},
      {"[1e400]", false},
      {"[1e-400]", false},
      {"[-2e-324]", false},
      // Refused.
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e+", false},
      {"+1", false},
      {"[tru]", false},
      {"nul", false},
      {"True", false},
      {"truex", false},
      {"[1]]", false},
      {"\"abc", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\ud834\"", false},
      {"\"\\ud834\\u0041\"", false},
      {"\"\\ud834\\ud834\"", false},
      {"\"\\udd1e\"", false},
      {"\"\\ud834x\"", false},
      {"\"a\x01z\"", false},
      {"\"\t\"", false},
      {"\"\xff\"", false},
      {"\"\xc0\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\"\xc3", false},
      {"\xef\xbb{}", false},
      {std::string("[1,\0]", 5), false},
      {"/* note */ {}", false},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'), false},
      {std::string(json::kMaxDepth + 1, '{'), false},
      {"{} " + std::string(300, '['), false},
      {"[\"\\\"\"" + std::string(300, '['), false},
  };
  for (const Case& c : cases) {
    expectSameParse(c.text);
    // Checked in both directions: a text the fast reader should leave to nlohmann fails the test
    // if it is taken.
    EXPECT_EQ(fastReads(c.text), c.fast) << testing::PrintToString(c.text);
    // The event reader has no limit on nesting and takes what else the
    // document reader takes.
    const bool events = eventsAgree(c.text);
    // An implication, not an equality: 257 nested arrays are refused by the document reader, yet
    // the event reader takes them.
    EXPECT_TRUE(events || !c.fast) << testing::PrintToString(c.text);
  }
}

TEST(JsonReaderTest, EventsOfDeepNesting) {
  // Gives 200001 events: 100000 starts, one number and 100000 ends.
  const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
  EXPECT_TRUE(eventsAgree(deep));
  // Event 99999 is still the start of an array, so the stop comes while the nesting is being
  // opened.
  EXPECT_TRUE(eventsAgree(deep, 99999));
}

// Half of the choices are empty, so tokens often touch. Call it only between tokens, where JSON
// allows whitespace.
void appendSpace(Rng& rng, std::string& out) {
  constexpr std::string_view kSpace[] = {"", "", "", "", " ", "\n", "\t", "\r\n  "};
  out += kSpace[pick(rng, std::size(kSpace))];
}

// A string literal with every kind of escape nlohmann reads.
void appendStringText(Rng& rng, std::string& out) {
  constexpr std::string_view kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b",    "\\f",
                                           "\\n",  "\\r",  "\\t", "\\u0000"};
  out += '"';
  for (size_t pieces = pick(rng, 10); pieces > 0; --pieces) {
    switch (pick(rng, 7)) {
      case 0:
        out += kEscapes[pick(rng, std::size(kEscapes))];
        break;
      case 1: {
        uint32_t cp = static_cast<uint32_t>(pick(rng, 0x10000));
        // A lone surrogate would be refused, so the range is moved down below it: 0xd800 becomes
        // 0xd000 and 0xdfff becomes 0xd7ff.
        if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;
        out += pick(rng, 2) == 0 ? fmt::format("\\u{:04x}", cp) : fmt::format("\\u{:04X}", cp);
        break;
      }
      case 2:
        // The first half ranges over d800 to dbff and the second over dc00 to dfff, so the pair is
        // valid and stands for a code point from U+10000 to U+10FFFF.
        out +=
            fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + pick(rng, 0x400), 0xdc00 + pick(rng, 0x400));
        break;
      case 3:
        out += kUtf8[pick(rng, std::size(kUtf8))];
        break;
      case 4:
        out += kSpecial[2 + pick(rng, std::size(kSpecial) - 2)];  // no '"', no '\\'
        break;
      default:
        appendPlain(rng, out);
    }
  }
  out += '"';
}

// Zeros may lead, so this suits only the digits after a first one or after the point.
void appendDigits(Rng& rng, std::string& out, size_t n) {
  while (n-- > 0) out += static_cast<char>('0' + pick(rng, 10));
}

// A number of any form, within the range of a double.
void appendNumberText(Rng& rng, std::string& out) {
  if (pick(rng, 2) == 0) out += '-';
  if (pick(rng, 4) == 0) {
    out += '0';
  } else {
    // A nonzero first digit, since JSON refuses "01". Up to 21 more may follow, enough to pass the
    // 20 digits of the largest unsigned integer and reach the double path.
    out += static_cast<char>('1' + pick(rng, 9));
    appendDigits(rng, out, pick(rng, 22));
  }
  if (pick(rng, 3) == 0) {
    out += '.';
    appendDigits(rng, out, 1 + pick(rng, 10));
  }
  if (pick(rng, 3) == 0) {
    out += pick(rng, 2) == 0 ? 'e' : 'E';
    if (pick(rng, 2) == 0) out += pick(rng, 2) == 0 ? '+' : '-';
    // At most 280, which with 22 integer digits stays below 1e302; the smallest nonzero value,
    // 0.0000000001e-280, is 1e-290. Neither overflows nor rounds to zero, so the fast readers must
    // take every such number.
    out += std::to_string(pick(rng, 281));
  }
}

// Appends one valid value with optional space around it. The recursion ends because from depth 6
// on only scalars are chosen, so at most six containers nest.
void appendText(Rng& rng, int depth, std::string& out) {
  appendSpace(rng, out);
  // Containers (6 and 7) at the top, scalars (0 to 5) deep down.
  switch (depth == 0 ? 6 + pick(rng, 2) : pick(rng, depth > 5 ? 6 : 8)) {
    case 7:
      out += '{';
      for (size_t n = pick(rng, 8), i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        appendSpace(rng, out);
        // Few distinct short keys, so that keys repeat.
        if (pick(rng, 2) == 0) {
          // Up to seven members share four such names, so the rule that the last value wins is
          // tried often.
          out += fmt::format("\"k{}\"", pick(rng, 4));
        } else {
          appendStringText(rng, out);
        }
        appendSpace(rng, out);
        out += ':';
        appendText(rng, depth + 1, out);
      }
      // Needed for space inside an empty object; after a member, appendText has already added its
      // own.
      appendSpace(rng, out);
      out += '}';
      break;
    case 6:
      out += '[';
      for (size_t n = pick(rng, 8), i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        appendText(rng, depth + 1, out);
      }
      appendSpace(rng, out);
      out += ']';
      break;
    case 0:
    case 1:
    case 2:
    case 3:
      appendStringText(rng, out);
      break;
    case 4:
      appendNumberText(rng, out);
      break;
    default:
      out += std::array<std::string_view, 3>{"true", "false", "null"}[pick(rng, 3)];
  }
  appendSpace(rng, out);
}

// One to three random edits: a byte changed, bytes removed, a token
// inserted, the text cut, a piece of it repeated elsewhere.
std::string mutate(std::string text, Rng& rng) {
  // Besides punctuation there are an unfinished unicode escape, a lone UTF-8 continuation byte,
  // two lead bytes without their continuation and a control character.
  constexpr std::string_view kTokens[] = {"{", "}", "[", "]", ",", ":",    "\"",   "\\",   "\\u",
                                          "0", "-", "e", ".", " ", "\x80", "\xc3", "\xed", "\x01"};
  // An edit may empty the text, and then no position is left to pick, so the loop ends early.
  for (size_t edits = 1 + pick(rng, 3); edits > 0 && !text.empty(); --edits) {
    const size_t at = pick(rng, text.size());
    switch (pick(rng, 5)) {
      case 0:
        text[at] = static_cast<char>(rng());
        break;
      case 1:
        // erase stops at the end of the text, so the count may reach past it.
        text.erase(at, 1 + pick(rng, 3));
        break;
      case 2:
        text.insert(at, kTokens[pick(rng, std::size(kTokens))]);
        break;
      case 3:
        text.resize(at);
        break;
      default:
        // substr makes a copy first, so the text can be inserted into itself. The piece may be
        // empty, which leaves the text as it was.
        text.insert(at, text.substr(pick(rng, text.size()), pick(rng, 8)));
    }
  }
  return text;
}

TEST(JsonReaderTest, RandomTexts) {
  // A fixed seed, so a failure can be repeated.
  Rng rng(20261230);
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    appendText(rng, 0, text);
    // Everything the generator writes lies within what the fast readers take, so giving up here is
    // a failure.
    ASSERT_TRUE(fastReads(text)) << testing::PrintToString(text);
    ASSERT_TRUE(eventsAgree(text)) << testing::PrintToString(text);
    // Stops at one of the first 30 events; a text with fewer events is read to its end.
    ASSERT_TRUE(eventsAgree(text, 1 + pick(rng, 30))) << testing::PrintToString(text);
    for (int m = 0; m < 10; ++m) {
      const std::string bad = mutate(text, rng);
      // The results of these two calls are ignored because a damaged text may still be valid JSON.
      // eventsAgree compares the events itself whenever readEvents does not give up.
      fastReads(bad);
      eventsAgree(bad);
      expectSameParse(bad);
      // Ends the test at the first text that fails, including failures inside the helpers, which
      // would not stop this loop.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvel
