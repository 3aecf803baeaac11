/*
 * Writes and parses JSON by trying a fast path first and handing what it declines to the reference
 * implementation, and decodes single values into C++ types. The decoders report a wrong type as an
 * error instead of throwing.
 */
#include "base/json.h"

#include <limits>

#include "base/json_reader.h"
#include "base/json_reference.h"
#include "base/json_scan.h"
#include "base/json_writer.h"

namespace quorvel::json {

namespace {

template <class J>
std::string dump(const J& j, int indent) {
  std::string out;
  // When writeDocument declines, whatever it left in out is dropped and the reference writes the
  // document from the start.
  if (writeDocument(j, indent, out)) return out;
  return reference::dump(j, indent);
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

std::string dumpCompact(const OrderedJson& j) {
  return dump(j, -1);
}
std::string dumpCompact(const Json& j) {
  return dump(j, -1);
}
std::string dumpIndented(const OrderedJson& j) {
  return dump(j, 2);
}
std::string dumpIndented(const Json& j) {
  return dump(j, 2);
}

// Appends s as a complete JSON string, surrounding quotes included.
void appendEscapedString(std::string& out, std::string_view s) {
  out += dumpCompact(Json(std::string(s)));
}

Result<Json> parse(std::string_view text) {
  Json doc;
  if (readDocument(text, doc)) return doc;
  // Errors and rare inputs: nlohmann decides, and words the error.
  return reference::parse(text);
}

std::string toValidUtf8(std::string_view bytes) {
  if (scan::validUtf8(bytes.data(), bytes.data() + bytes.size())) return std::string(bytes);
  // Let the JSON writer do the replacement, then take the string back out.
  Json s = std::string(bytes);
  // The replace handler puts U+FFFD where bytes are invalid, while the default handler would
  // throw. Parsing the result then removes the quotes and escapes that dumping added.
  std::string dumped = s.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return Json::parse(dumped).get<std::string>();
}

Error typeError(const Json& v, std::string_view want) {
  return errorf("json: cannot decode {} into {}", typeName(v), want);
}

// As in the integer and bool overloads, null succeeds and leaves out untouched, so a default set
// by the caller survives.
Result<> decodeValue(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Result<> decodeValue(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  // nlohmann's is_number_integer() is also true for unsigned values, which need the range check
  // below. Floats fail both tests, so even 1.0 is a type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative
    // number.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return fail(Error("json: number out of range for int64"));
  }
  return fail(typeError(v, "integer"));
}

Result<> decodeValue(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, "bool"));
  out = v.get<bool>();
  return {};
}

Result<> decodeValue(const Json& v, Json& out) {
  // Here null is copied like any other value, replacing what out held.
  out = v;
  return {};
}

}  // namespace quorvel::json
