// Answers written straight must be the very bytes that the documents they
// replace dump to: strings of every kind, numbers, nesting, and the wire
// records built both ways.
#include "devserver/json_writer.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "devserver/routes.h"

namespace quorvel::devserver {
namespace {

// Between them these strings take the different paths of the escaper: nothing to escape, JSON's
// own escapes, the HTML characters, control bytes, two- to four-byte UTF-8, and malformed UTF-8.
// The NUL is joined on as std::string(1, '\0') because a literal turned into a string would end at
// it.
const std::vector<std::string> kStrings = {
    "",
    "plain /docs/a.txt",
    "quote \" backslash \\ slash /",
    "<b>&amp;</b>",
    "tab\tnewline\nreturn\rbell\x07 nul" + std::string(1, '\0') + " del\x7f",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    "invalid \xff\xfe and cut \xe6\x97",
    "\xc0\xaf overlong",
};

TEST(JsonWriter, WritesWhatTheDocumentDumpsTo) {
  for (const std::string& s : kStrings) {
    std::string text;
    JsonWriter(text).value(s);
    EXPECT_EQ(text, json::dumpCompact(OrderedJson(s))) << s;
  }

  // OrderedJson keeps keys in the order they are inserted, so the writer calls below must follow
  // the same order for the bytes to agree.
  OrderedJson doc;
  doc["empty_object"] = OrderedJson::object();
  doc["empty_array"] = OrderedJson::array();
  doc["numbers"] = {int64_t{0}, int64_t{-7}, INT64_MAX, INT64_MIN};
  doc["flags"] = {true, false, nullptr};
  // Only a braced list made up of string-led pairs becomes an object, so this is the array
  // [{"a":[{}]},[]].
  doc["nested"] = {{{"a", OrderedJson::array({OrderedJson::object()})}}, OrderedJson::array()};
  OrderedJson strings = OrderedJson::array();
  // Using s as key and value checks that keys are escaped like values.
  for (const std::string& s : kStrings) strings.push_back({{s, s}});
  doc["strings"] = strings;

  std::string text;
  JsonWriter w(text);
  w.beginObject();
  w.key("empty_object").beginObject().endObject();
  w.key("empty_array").beginArray().endArray();
  w.key("numbers").beginArray().value(int64_t{0}).value(int64_t{-7}).value(INT64_MAX);
  w.value(INT64_MIN).endArray();
  w.key("flags").beginArray().value(true).value(false).null().endArray();
  w.key("nested").beginArray().beginObject().key("a").beginArray().beginObject().endObject();
  w.endArray().endObject().beginArray().endArray().endArray();
  w.key("strings").beginArray();
  for (const std::string& s : kStrings) w.beginObject().field(s, s).endObject();
  w.endArray().endObject();
  EXPECT_EQ(text, json::dumpCompact(doc));
}

TEST(JsonWriter, WritesTheWireRecordsAsTheirDocumentsDo) {
  for (const std::string& s : kStrings) {
    const FileRecord file{"f1", "u1", "d1", "/x/" + s, std::string(64, 'a'), -1, 3, "2024-01-01"};
    std::string text;
    JsonWriter w(text);
    writeFile(w, file);
    // fileJson() parses writeFile()'s own text, so what this compares is escaping, number form and
    // key order after a parse and a dump.
    EXPECT_EQ(text, json::dumpCompact(fileJson(file))) << s;

    for (const std::optional<std::string>& parent : {std::optional<std::string>(), {s}}) {
      const Folder folder{"d1", "u1", s, "/" + s, parent, "2024-01-01"};
      text.clear();
      // w has written a value and would owe a comma; a fresh writer starts without one.
      JsonWriter fw(text);
      writeFolder(fw, folder);
      EXPECT_EQ(text, json::dumpCompact(folderJson(folder))) << s;
    }
  }
}

}  // namespace
}  // namespace quorvel::devserver
