/*
 * Reads and writes JSON through nlohmann, with a depth check on the way in and a rewrite of three
 * characters on the way out. parse() measures nesting before the parser runs and turns a parser
 * exception into an error value. Both dump() overloads and dumpString() go through one template,
 * so texts of Json and OrderedJson come from the same steps. identical() compares two documents by
 * walking them in step. No state is kept between calls.
 */
#include "base/json_reference.h"

#include <bit>

namespace quorvel::json::reference {

namespace {

// <, > and & can only occur inside strings in dumped JSON, and UTF-8
// multi-byte sequences never contain ASCII bytes, so a plain rewrite of the
// dumped text is exact.
std::string escapeHtmlChars(std::string s) {
  // Each hit grows from one byte to six, hence five extra: "a<b" goes from 3 bytes to 8.
  size_t extra = 0;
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
std::string dumpWithNlohmann(const J& j, int indent) {
  // With the replace handler invalid UTF-8 does not make dump() throw; the false keeps valid
  // non-ASCII text unescaped.
  return escapeHtmlChars(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// Deepest nesting of arrays and objects, counted outside strings; stops early
// once the limit is passed.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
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
      // The result is then limit + 1, which tells the caller only that the limit is passed.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // Checked first, so the parser never starts on text that is too deep.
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

std::string dump(const Json& j, int indent) {
  return dumpWithNlohmann(j, indent);
}

std::string dump(const OrderedJson& j, int indent) {
  return dumpWithNlohmann(j, indent);
}

std::string dumpString(std::string_view s) {
  return dumpWithNlohmann(Json(std::string(s)), -1);
}

bool identical(const Json& a, const Json& b) {
  // Must come first: get_ref below throws when asked for a type the value does not hold.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // The sizes are equal here, so k cannot run past its end.
      for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k) {
        if (i->first != k->first || !identical(i->second, k->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // By bits, 0.0 and -0.0 differ and a NaN equals its own copy; == says the opposite of both.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace quorvel::json::reference
