// Writes JSON text straight into a string, for answers too large to build
// as a document first (listings, batch results, batch downloads). The text
// is byte for byte what json::dumpCompact() writes for the same document:
// compact, invalid UTF-8 replaced by U+FFFD, and <, > and & inside strings
// written as \u003c, \u003e and \u0026.
//
// The caller writes a well-formed sequence (a key before each value of an
// object, every begin matched by its end); commas are placed here. Not
// thread-safe; one writer per string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::devserver {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(bool b);
  // A string, or null when none.
  JsonWriter& value(const std::optional<std::string>& text);
  JsonWriter& null();
  // Text that is a whole JSON value already, in the dumped form.
  JsonWriter& raw(std::string_view json);
  // A string whose bytes need no escaping at all (hashes, IDs, base64).
  JsonWriter& plainValue(std::string_view text);

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    return key(name).value(v);
  }

 private:
  void separate();
  void string(std::string_view text);

  std::string& out_;
  bool needComma_ = false;  // a value was written at this level last
};

}  // namespace quorvel::devserver
