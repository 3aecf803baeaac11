#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json_scan.h"

namespace quorvel::json {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Recursive descent over the text; every function returns false when it
// gives up, leaving the position wherever it was.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // Whether the next byte is c; if so, steps over it.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A value that starts at the current byte, inside `depth` containers.
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out = Json(Json::value_t::string);
        return string(out.get_ref<std::string&>());
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    skipSpace();
    if (take('}')) return true;
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      // A repeated key keeps its place and takes the new value.
      Json& slot = members.try_emplace(members.end(), std::move(key))->second;
      if (!value(slot, depth)) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    skipSpace();
    if (take(']')) return true;
    while (true) {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // The string that starts at the current '"', decoded into out.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    p_ += scan::plainRun<scan::Run::read>(p_, end_);
    out.assign(run, p_);
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const size_t n = scan::utf8Sequence(p_, end_);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
      } else {
        return false;  // a control character
      }
      run = p_;
      p_ += scan::plainRun<scan::Run::read>(p_, end_);
      out.append(run, p_);
    }
  }

  // The escape at the current '\\', decoded onto out.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = hex4();
    if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a low surrogate alone
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (!take('\\') || !take('u')) return false;
      const int low = hex4();
      if (low < 0xdc00 || low > 0xdfff) return false;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (cp < 0) return false;
    appendUtf8(out, static_cast<uint32_t>(cp));
    return true;
  }

  // Four hex digits as a number, or -1.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return -1;
      cp = cp * 16 + d;
    }
    p_ += 4;
    return cp;
  }

  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = take('-');
    if (take('0')) {
      // no further digits: what follows must end the number
    } else if (!digits()) {
      return false;
    }
    const char* integerEnd = p_;
    bool integer = true;
    if (take('.')) {
      if (!digits()) return false;
      integer = false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
      integer = false;
    }
    if (integer) {
      uint64_t v = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d != integerEnd && fits; ++d) {
        const auto digit = static_cast<uint64_t>(*d - '0');
        fits = v <= (std::numeric_limits<uint64_t>::max() - digit) / 10;
        v = v * 10 + digit;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
      if (fits && !negative) {
        out = v;
        return true;
      }
      if (fits && v <= kMinMagnitude) {
        out = v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        return true;
      }
      // Beyond 64 bits nlohmann takes the integer as a double.
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

bool readDocument(std::string_view text, Json& out) {
  return Reader(text).document(out);
}

}  // namespace quorvel::json
