// The writer against nlohmann's dump with the same rules: hard cases and
// random documents, strings of any bytes.
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/json_reference.h"
#include "base/json_test_pieces.h"

namespace quorvel {
namespace {

using namespace jsontest;

// Compares both layouts of doc with the reference, where indent -1 is compact and 2 is the
// indented form. fastReads then also checks that the text read back is the document nlohmann reads
// from it.
template <class J>
void expectSameDump(const J& doc) {
  const std::string compact = json::dumpCompact(doc);
  const std::string indented = json::dumpIndented(doc);
  EXPECT_EQ(compact, json::reference::dump(doc, -1));
  EXPECT_EQ(indented, json::reference::dump(doc, 2));
  // What is written is read back by the fast reader.
  EXPECT_TRUE(fastReads(compact)) << compact;
  EXPECT_TRUE(fastReads(indented)) << indented;
}

TEST(JsonWriterTest, HardCases) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f";
  // Places stops around the writer's eight-byte words. In the string of A, B and C, '<' is the
  // eighth byte of the first word, the eight B's fill the next one exactly, and the nine C's after
  // the quote leave one byte for the byte loop. Invalid UTF-8 late in a long string makes the
  // writer drop what it wrote of that string and start it over.
  const std::string strings[] = {
      "",
      "plain",
      "\"\\/",
      controls,
      "<a href=\"x\">&amp;</a>",
      "h\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbf",
      "ok\xff!",
      "\xc3",
      "a\xc3(b",
      "\xe2\x82",
      "\xe2\x82\xac\xe2",
      "\xed\xa0\x80",
      "\xc0\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x90\x80z",
      "\x80\x80\x80",
      std::string("\0nul", 4),
      std::string(100000, 'A'),
      std::string(99999, 'A') + "\n",
      "\n" + std::string(99999, 'A'),
      std::string(7, 'A') + "<" + std::string(8, 'B') + "\"" + std::string(9, 'C'),
      std::string(5000, 'A') + "\xc3\xa9" + std::string(5000, 'B'),
      std::string(5000, 'A') + "\xc3" + std::string(5000, 'B'),
  };
  Json doc = Json::object();
  OrderedJson ordered = OrderedJson::object();
  Json list = Json::array();
  for (const std::string& s : strings) {
    // Every string serves as key and as value, because keys need the same escaping.
    doc[s] = s;
    ordered[s] = s;
    list.push_back(s);
  }
  // Holds the limits of both integer types and doubles that are easy to get wrong, such as -0.0
  // and the smallest subnormal. NaN and the infinities have no JSON form; nlohmann writes them as
  // null.
  doc["~numbers"] =
      Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1,
                   std::numeric_limits<uint64_t>::max(), 0.0, -0.0, 0.1, 1e300, -2.5e-300, 1.0,
                   123456789.0, 5e-324, std::nan(""), INFINITY, -INFINITY});
  doc["~others"] = Json::array({true, false, nullptr, Json::object(), Json::array(),
                                Json::array({Json::array()}), Json::array({Json::object()})});
  doc["~list"] = list;
  ordered["~doc"] = doc;
  ordered["a"] = 1;
  expectSameDump(doc);
  expectSameDump(ordered);
  for (const Json& scalar : {Json("<&>"), Json(7), Json(nullptr), Json(2.5)}) {
    expectSameDump(scalar);
  }

  // Deeper than any document that is read, arrays and objects in turn.
  Json deep = 1;
  // Gives 300 levels, starting with [1], then {"k":[1]}. Only the dumps are compared, as
  // expectSameDump would also demand that the text can be read back.
  for (int i = 0; i < 300; ++i) deep = i % 2 == 0 ? Json::array({deep}) : Json{{"k", deep}};
  EXPECT_EQ(json::dumpCompact(deep), json::reference::dump(deep, -1));
  EXPECT_EQ(json::dumpIndented(deep), json::reference::dump(deep, 2));

  // The writer appends, at any indentation.
  for (int indent : {0, 4}) {
    // The text already there must survive. Indent 0 still breaks lines, only without spaces,
    // unlike a negative indent.
    std::string text = "before";
    ASSERT_TRUE(json::writeDocument(doc, indent, text));
    EXPECT_EQ(text, "before" + json::reference::dump(doc, indent));
  }

  // Values no record holds are written by nlohmann itself.
  const Json odd = {{"bytes", Json::binary({1, 2, 3})}, {"gone", Json(Json::value_t::discarded)}};
  EXPECT_EQ(json::dumpCompact(odd), json::reference::dump(odd, -1));
  EXPECT_EQ(json::dumpIndented(odd), json::reference::dump(odd, 2));
  // Only the refusal is checked, since the text left behind by a failed write is partial.
  std::string partial;
  EXPECT_FALSE(json::writeDocument(odd, -1, partial));
}

// Each piece is invalid alone, but neighbours can join into a valid sequence, as \xc3 followed by
// \x80 does. A string made with them is therefore not certain to be invalid.
constexpr std::string_view kBroken[] = {"\xff", "\x80",         "\xc3",         "\xe2\x82",
                                        "\xc1", "\xed\xa0\x80", "\xf4\x90\x80", "\xf5"};

// A string of plain runs, bytes written or read apart, well-formed UTF-8
// and, when broken is set, invalid UTF-8.
std::string randomBytes(Rng& rng, bool broken) {
  std::string s;
  const size_t pieces = pick(rng, 10);
  for (size_t i = 0; i < pieces; ++i) {
    // Four of the eight draws fall to default, so about half of the pieces are plain runs.
    switch (pick(rng, 8)) {
      case 0:
        s += static_cast<char>(pick(rng, 0x20));
        break;
      case 1:
        s += kSpecial[pick(rng, std::size(kSpecial))];
        break;
      case 2:
        s += kUtf8[pick(rng, std::size(kUtf8))];
        break;
      case 3:
        if (broken) s += kBroken[pick(rng, std::size(kBroken))];
        break;
      default:
        appendPlain(rng, s);
    }
  }
  return s;
}

double randomDouble(Rng& rng) {
  if (pick(rng, 2) == 0) return std::bit_cast<double>(rng());  // also NaN, infinities, subnormals
  // The random shift varies the magnitude and the division by a power of two adds fractions: 5
  // over 2 gives 2.5.
  return static_cast<double>(static_cast<int64_t>(rng() >> pick(rng, 64))) / (1 << pick(rng, 20));
}

// The recursion ends by depth: a container can still be drawn at depth 5, but its members at depth
// 6 draw from 0 to 5 only.
template <class J>
J randomValue(Rng& rng, int depth) {
  // Containers (6 and 7) at the top, scalars (0 to 5) deep down.
  switch (depth == 0 ? 6 + pick(rng, 2) : pick(rng, depth > 5 ? 6 : 8)) {
    case 7: {
      J o = J::object();
      // A key drawn twice overwrites the earlier member, so the object may end up with fewer than
      // n.
      for (size_t n = pick(rng, 8); n > 0; --n)
        o[randomBytes(rng, true)] = randomValue<J>(rng, depth + 1);
      return o;
    }
    case 6: {
      J a = J::array();
      for (size_t n = pick(rng, 8); n > 0; --n) a.push_back(randomValue<J>(rng, depth + 1));
      return a;
    }
    case 0:
    case 1:
    case 2:
      return J(randomBytes(rng, true));
    case 3:
      // Draws signed or unsigned integers, which Json stores as different types and the writer
      // handles in separate cases. The shift by 0 to 63 bits spreads the number of digits.
      return pick(rng, 2) == 0
                 ? J(static_cast<int64_t>(rng() >> pick(rng, 64)) * (pick(rng, 2) ? 1 : -1))
                 : J(rng() >> pick(rng, 64));
    case 4:
      return J(randomDouble(rng));
    default:
      return pick(rng, 3) == 0 ? J(nullptr) : J(pick(rng, 2) == 0);
  }
}

TEST(JsonWriterTest, RandomDocuments) {
  // The fixed seed makes a failing document come up again on the next run.
  Rng rng(4711);
  for (int i = 0; i < 1000; ++i) {
    expectSameDump(randomValue<Json>(rng, 0));
    expectSameDump(randomValue<OrderedJson>(rng, 0));
    // Stops after the first failing round, so the output is not flooded by later documents.
    if (HasFailure()) return;
  }
}
}  // namespace
}  // namespace quorvel
