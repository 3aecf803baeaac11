// The tokens of JSON text as nlohmann's lexer reads them, for this
// program's own readers (json_reader.h builds documents, json_events.h
// calls an event handler): whitespace, literals, strings and numbers.
//
// Every token reader either reads exactly what nlohmann would read from the
// same bytes or gives up (returns false), leaving the position unspecified;
// a reader that gives up hands the whole text to nlohmann, which then words
// the error. A string that needs no decoding is copied whole.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_scan.h"

namespace quorvel::json {

// A number as nlohmann's lexer types it: non-negative integers unsigned,
// negative ones signed, integers beyond 64 bits and numbers with a fraction
// or an exponent double.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat };
  Kind kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view text;  // as written
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  // The next byte; only when not atEnd().
  char peek() const { return *p_; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Whether the next byte is c; if so, steps over it.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Steps over word ("true", "false", "null").
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // The string that starts at the next byte ('"'), decoded onto out.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    p_ += scan::plainRun<scan::Run::read>(p_, end_);
    out.append(run, p_);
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

  // The number that starts at the next byte.
  bool number(Number& out) {
    const char* start = p_;
    const bool negative = take('-');
    if (!take('0') && !digits()) return false;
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
    out.text = std::string_view(start, static_cast<size_t>(p_ - start));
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
        out.kind = Number::kUnsigned;
        out.u = v;
        return true;
      }
      if (fits && v <= kMinMagnitude) {
        out.kind = Number::kSigned;
        out.i = v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        return true;
      }
      // Beyond 64 bits nlohmann takes the integer as a double.
    }
    // Correctly rounded, as glibc's strtod that nlohmann calls; out of range
    // (to infinity or to zero) is given up.
    const auto [end, ec] = std::from_chars(start, p_, out.d);
    if (ec != std::errc() || end != p_ || !std::isfinite(out.d)) return false;
    out.kind = Number::kFloat;
    return true;
  }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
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

  // The escape at the next byte ('\\'), decoded onto out.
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
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace quorvel::json
