/*
 * Exercises the JSON functions as callers use them: dumping, appending strings, decoding into
 * structs and refusing bad input. Inner and Outer are sample records whose fromJson overloads read
 * one field after another through json::read. Outer holds Inner both in a list and in an optional,
 * so decoding it covers nested records as well as plain fields. The tests share these types but no
 * state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
};
Result<> fromJson(const Json& j, Inner& out) {
  QV_TRY(json::read(j, "name", out.name));
  QV_TRY(json::read(j, "size", out.size));
  return {};
}

struct Outer {
  std::string id;
  bool flag = false;
  std::vector<Inner> items;
  // Stays empty when the text holds null, as DecodeRecords checks.
  std::optional<Inner> one;
  std::map<std::string, std::string> hashes;
};
Result<> fromJson(const Json& j, Outer& out) {
  QV_TRY(json::read(j, "id", out.id));
  QV_TRY(json::read(j, "flag", out.flag));
  QV_TRY(json::read(j, "items", out.items));
  QV_TRY(json::read(j, "one", out.one));
  QV_TRY(json::read(j, "hashes", out.hashes));
  return {};
}

TEST(JsonTest, DumpEscapesHtmlCharsAndKeepsOrder) {
  // OrderedJson keeps the order of insertion, so z stays ahead of a; the plain Json further down
  // sorts its keys and puts a first.
  OrderedJson rec;
  rec["z"] = "a<b>&c";
  rec["a"] = 1;
  EXPECT_EQ(json::dumpCompact(rec), R"({"z":"a\u003cb\u003e\u0026c","a":1})");
  Json map;
  map["z"] = 1;
  map["a"] = Json::object();
  EXPECT_EQ(json::dumpCompact(map), R"({"a":{},"z":1})");
  EXPECT_EQ(json::dumpIndented(map), "{\n  \"a\": {},\n  \"z\": 1\n}");
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  OrderedJson rec;
  rec["s"] = std::string("ok\xff!");
  EXPECT_EQ(json::dumpCompact(rec), "{\"s\":\"ok\xef\xbf\xbd!\"}");
  // Only the lone lead byte \xc3 is replaced; the '(' after it is no continuation byte and must
  // survive.
  EXPECT_EQ(json::toValidUtf8("a\xc3(b"), "a\xef\xbf\xbd(b");
  EXPECT_EQ(json::toValidUtf8("h\xc3\xa9"), "h\xc3\xa9");
}

TEST(JsonTest, AppendedStringsAreWhatTheDumpsWrite) {
  // The last case passes its length, 8, because a plain C string would end at the zero byte and
  // lose "byte".
  const std::string cases[] = {
      "",
      "plain text / with DEL \x7f",
      std::string(3000, 'Q') + "+/=",
      "a<b>&c \"q\" \\ \n\t\x01\x1f",
      "caf\xc3\xa9 \xe6\x97\xa5",
      "ok\xff! \xc3(",
      std::string("nul\0byte", 8),
  };
  for (const std::string& text : cases) {
    // Appended after what the text holds already.
    std::string out = "{";
    json::appendString(out, text);
    std::string want = "{";
    want += json::dumpCompact(Json(text));
    EXPECT_EQ(out, want) << text;
  }
}

TEST(JsonTest, DecodeRecords) {
  // Covers what decoding tolerates: an unknown key, a null name, which leaves the string empty,
  // and a second item without a size.
  auto r = json::decode<Outer>(
      R"({"id":"x","unknown":[1,2],"flag":true,"items":[{"name":"a","size":3},{"name":null}],)"
      R"("one":null,"hashes":{"f1":"h1"}})");
  // Has to stop the test on failure, since the lines below dereference r.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "x");
  EXPECT_TRUE(r->flag);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].size, 3);
  EXPECT_EQ(r->items[1].name, "");
  EXPECT_FALSE(r->one.has_value());
  EXPECT_EQ(r->hashes.at("f1"), "h1");
}

TEST(JsonTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Each text breaks one rule. The out-of-range size is 2^64 - 1, which fits uint64_t but not the
  // int64_t of Inner::size, whose largest value is 2^63 - 1.
  const Case cases[] = {
      {"", "empty input"},
      {"   ", "blank input"},
      {"{} x", "trailing data"},
      {"{\"id\":1}", "number for a string"},
      {"{\"flag\":\"yes\"}", "string for a bool"},
      {"{\"items\":{}}", "object for a list"},
      {"{\"items\":[{\"size\":1.5}]}", "fraction for an integer"},
      {"{\"items\":[{\"size\":18446744073709551615}]}", "integer out of range"},
      {"[1]", "array for a record"},
      {"{\"id\":", "truncated"},
  };
  for (const Case& c : cases) {
    auto r = json::decode<Outer>(c.text);
    EXPECT_FALSE(r) << c.why;
  }
}

TEST(JsonTest, RefusesDeepNesting) {
  // The limit is inclusive: kMaxDepth + 1 brackets are refused, exactly kMaxDepth are read.
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  EXPECT_FALSE(json::parse(deep));
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
  // Brackets inside strings do not count.
  EXPECT_TRUE(json::parse("\"" + std::string(1000, '[') + "\""));
}

}  // namespace
}  // namespace quorvel
