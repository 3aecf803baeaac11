// JSON conventions shared by every record of the program.
//
// Writing: records build an OrderedJson with their fields in documented order;
// maps use Json (std::map underneath) so their keys come out sorted. Both
// dump functions replace invalid UTF-8 by U+FFFD and write <, > and & inside
// strings as \u003c, \u003e and \u0026. dumpCompact() is the wire form,
// dumpIndented() the file form (two spaces, no trailing newline).
//
// Reading never throws: parse() turns empty input, trailing data and syntax
// errors into an Error. The read() helpers decode one key of an object:
// a missing or null key leaves the target untouched (so a fresh record gets
// its empty value, a record of defaults keeps its default), unknown keys are
// never looked at, and a value of the wrong type is an Error naming the key.
// A record type T takes part by providing, in its own namespace,
//   OrderedJson toJson(const T&);            (for records that are written)
//   Result<> fromJson(const Json& j, T& out); (for records that are read)
//
// parse() and the dump functions give exactly what nlohmann's parse and dump
// with these rules give (json_reference.h), through faster paths of their
// own (json_reader.h, json_writer.h). A large text that is read into
// something other than a document can go through json::readEvents
// (json_events.h), nlohmann's event interface made faster.
//
// All functions are thread-safe; they touch only their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_scan.h"

namespace quorvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

std::string dumpCompact(const OrderedJson& j);
std::string dumpCompact(const Json& j);
std::string dumpIndented(const OrderedJson& j);
std::string dumpIndented(const Json& j);
// Appends s as a JSON string, byte for byte as the dumps write it (<, > and
// & escaped, invalid UTF-8 replaced); text that needs no escape is copied as
// it is, without a document. Inline: writers of many short strings (the
// state file, the journal) call it for each.
void appendEscapedString(std::string& out, std::string_view s);
inline void appendString(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (!scan::kPlain<scan::Run::write>[static_cast<uint8_t>(c)])
      return appendEscapedString(out, s);
  }
  out += '"';
  out += s;
  out += '"';
}

// Parses a whole document. Nesting deeper than kMaxDepth is refused so that
// hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 256;
Result<Json> parse(std::string_view text);

// Replaces every maximal invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// --- decoding values -------------------------------------------------------

Result<> decodeValue(const Json& v, std::string& out);
Result<> decodeValue(const Json& v, int64_t& out);
Result<> decodeValue(const Json& v, bool& out);
Result<> decodeValue(const Json& v, Json& out);  // any value, kept undecoded

Error typeError(const Json& v, std::string_view want);

template <class T>
Result<> decodeValue(const Json& v, T& out) requires requires(T& t) {
  fromJson(v, t);
}
{
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeError(v, "object"));
  return fromJson(v, out);
}

template <class T>
Result<> decodeValue(const Json& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(v, "array"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& item : v) {
    T t{};
    QV_TRY(decodeValue(item, t));
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<> decodeValue(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  QV_TRY(decodeValue(v, t));
  out = std::move(t);
  return {};
}

template <class V>
Result<> decodeValue(const Json& v, std::map<std::string, V>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeError(v, "object"));
  std::map<std::string, V> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    V value{};
    QV_TRY_WRAP(decodeValue(it.value(), value), "key \"{}\"", it.key());
    m.emplace(it.key(), std::move(value));
  }
  out = std::move(m);
  return {};
}

// Decodes obj[key] into out; missing or null leaves out untouched.
template <class T>
Result<> read(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto r = decodeValue(*it, out);
  if (!r) return fail(wrapf(std::move(r).error(), "json: field \"{}\"", key));
  return {};
}

// Parses text and decodes the whole document into a fresh T.
template <class T>
Result<T> decode(std::string_view text) {
  Json j = QV_TRY(parse(text));
  T out{};
  QV_TRY(decodeValue(j, out));
  return out;
}

}  // namespace json
}  // namespace quorvel
