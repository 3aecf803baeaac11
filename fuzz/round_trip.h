// The round-trip promise shared by the harnesses of JSON records: a record
// that decodes is written with its own writer, and that text must decode to
// the same record and be written again to the same bytes.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

// A list of records the way the server sends one (a JSON array of objects).
template <class T>
OrderedJson toJson(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) a.push_back(toJson(item));
  return a;
}

// Checks the round trip of a record that has just been decoded.
template <class T>
void checkRoundTrip(std::string_view harness, std::string_view type, const T& decoded) {
  const std::string text = json::dumpCompact(toJson(decoded));
  auto again = json::decode<T>(text);
  QV_FUZZ_CHECK(harness, again.has_value(), "{} written as {} does not decode: {}", type,
                preview(text), again ? "" : again.error().message());
  QV_FUZZ_CHECK(harness, *again == decoded, "{} changes when written and read back: {}", type,
                preview(text));
  const std::string second = json::dumpCompact(toJson(*again));
  QV_FUZZ_CHECK(harness, second == text, "{} written twice differs: {} then {}", type,
                preview(text), preview(second));
}

// Decodes a parsed document as T, the way json::decode does after parsing;
// when that works, checks the round trip.
template <class T>
void decodeAndRoundTrip(std::string_view harness, std::string_view type, const Json& doc) {
  T decoded{};
  if (json::decodeValue(doc, decoded)) checkRoundTrip(harness, type, decoded);
}

}  // namespace quorvel::fuzz
