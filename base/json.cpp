/*
 * Turns JSON text into values and back on top of nlohmann::json, with failures to parse or decode
 * returned as errors. Parsing first scans the raw text for excessive nesting, then hands it to the
 * library. The dump functions share one path that replaces invalid UTF-8 and escapes HTML
 * characters. The decodeValue overloads copy one value into a typed variable and report a mismatch
 * of types.
 */
#include "base/json.h"

#include <limits>

namespace quorvel::json {

namespace {

// <, > and & can only occur inside strings in dumped JSON, and UTF-8
// multi-byte sequences never contain ASCII bytes, so a plain rewrite of the
// dumped text is exact.
std::string escapeHtmlChars(std::string s) {
  size_t extra = 0;
  // Each such character grows from one byte to six, so "<" adds 5.
  for (char c : s) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class J>
std::string dump(const J& j, int indent) {
  // Without the replace handler, invalid UTF-8 in a string would make dump() throw. The false
  // argument leaves non-ASCII characters unescaped.
  return escapeHtmlChars(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// Deepest nesting of arrays and objects, counted outside strings; stops early
// once the limit is passed.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string, while the quote after a doubled backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // The result is then limit + 1, which is enough for the caller to refuse the text.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Unmatched closing brackets can take depth below zero; this function does not judge them,
      // and the parser rejects such text.
      --depth;
    }
  }
  return deepest;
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
  // An indent of -1 selects the single-line form.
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

Result<Json> parse(std::string_view text) {
  // Checked before the library builds any value; "[[1]]" counts as depth 2, and a depth of exactly
  // kMaxDepth still passes.
  if (nestingDepth(text, kMaxDepth) > kMaxDepth) {
    return fail(errorf("json: nesting deeper than {} levels", kMaxDepth));
  }
  // The parser's exception stays inside this function; callers get a value.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(Error(fmt::format("json: {}", e.what())));
  }
}

std::string toValidUtf8(std::string_view bytes) {
  // Let the JSON writer do the replacement, then take the string back out.
  Json s = std::string(bytes);
  std::string dumped = s.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // Valid text comes back unchanged; a lone 0xff byte comes back as U+FFFD.
  return Json::parse(dumped).get<std::string>();
}

Error typeError(const Json& v, std::string_view want) {
  return errorf("json: cannot decode {} into {}", typeName(v), want);
}

Result<> decodeValue(const Json& v, std::string& out) {
  // Null counts as success and leaves out untouched, so a default set by the caller survives; the
  // integer and bool overloads do the same.
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Result<> decodeValue(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  // is_number_integer() is true for unsigned values as well. The parser stores non-negative
  // integers as unsigned, so parsed negative numbers take this branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would not fit int64_t and is an
    // error.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return fail(Error("json: number out of range for int64"));
  }
  // Numbers with a fraction or exponent end here too, even 1.0, because the library stores them as
  // floating point.
  return fail(typeError(v, "integer"));
}

Result<> decodeValue(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, "bool"));
  out = v.get<bool>();
  return {};
}

Result<> decodeValue(const Json& v, Json& out) {
  // Any value is accepted, and null is copied rather than skipped.
  out = v;
  return {};
}

}  // namespace quorvel::json
