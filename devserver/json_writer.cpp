#include "devserver/json_writer.h"

#include <charconv>

#include "base/json.h"

namespace quorvel::devserver {

namespace {

// Bytes that go out as they are: printable ASCII but the quote, the
// backslash and the three characters written as \u escapes.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  string(name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

void JsonWriter::string(std::string_view text) {
  for (char c : text) {
    if (!plainByte(static_cast<unsigned char>(c))) {
      // Escapes, multi-byte and invalid UTF-8 go the document's way, so
      // that the text stays exactly what it would be.
      out_ += json::dumpCompact(OrderedJson(std::string(text)));
      return;
    }
  }
  out_ += '"';
  out_ += text;
  out_ += '"';
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  string(text);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::plainValue(std::string_view text) {
  separate();
  out_ += '"';
  out_ += text;
  out_ += '"';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const std::optional<std::string>& text) {
  return text ? value(*text) : null();
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

}  // namespace quorvel::devserver
