/*
 * Reads JSON with a small state machine: scan() tracks what may come next and which containers are
 * open, and hands each string, number or literal to a helper that moves p_ past it. The helpers
 * share the window [p_, end_). When it runs short, fill() moves the unread rest to the front of
 * the buffer and reads more, so a pointer into the window does not survive that. scan() asks for
 * kLookahead bytes before a token, which lets literals and numbers do without reading. Helpers
 * answer with a Step, which scan() turns into an outcome or the stored read error.
 */
#include "synccore/state/json_scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/json.h"

namespace quorvel {

namespace {

// Bytes every token but a long string or number fits in: an escape of a
// surrogate pair is 12, a UTF-8 sequence 4, a number is taken up to 64.
constexpr size_t kLookahead = 64;

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false too, so that scanString() stops at them and checks them as
  // UTF-8; 0x7F counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) of two or more
// bytes at p, or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  // Answers false past the end, so a sequence cut short counts as malformed.
  const auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  // Four lead bytes narrow the second byte's range: E0 and F0 start higher to shut out overlong
  // forms, ED stops at 9F to shut out surrogates, F4 stops at 8F to stay within U+10FFFF. ED A0
  // 80, for instance, would be U+D800 and gives 0.
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Uses the shortest form: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29. cp is not checked
// here; unescape() has ruled out lone surrogates, and a pair gives at most 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Feeds the library parser's events to a JsonHandler.
struct LibraryEvents {
  JsonHandler& h;
  std::optional<Error> error;

  bool null() { return h.null(); }
  bool boolean(bool v) { return h.boolean(v); }
  bool number_integer(int64_t v) { return h.integer(v); }
  bool number_unsigned(uint64_t v) { return h.unsignedInteger(v); }
  bool number_float(double v, const std::string&) { return h.number(v); }
  bool string(std::string& v) { return h.string(v); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none
  bool start_object(size_t) { return h.startObject(); }
  bool key(std::string& k) { return h.key(k); }
  bool end_object() { return h.endObject(); }
  bool start_array(size_t) { return h.startArray(); }
  bool end_array() { return h.endArray(); }
  // To the caller of the library the false looks like a handler's stop; the stored error is what
  // lets parseWithLibrary() tell the two apart.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = Error(fmt::format("json: {}", e.what()));
    return false;
  }
};

}  // namespace

JsonScanner::JsonScanner(Read read, size_t piece) : read_(std::move(read)) {
  // The rest that fill() keeps is shorter than the n it was asked for, so with n up to kLookahead
  // there is still room for a whole piece behind it.
  buf_.resize(piece + kLookahead);
  p_ = end_ = buf_.data();
}

// With atEnd_ set from the start, fill() returns before it touches the empty buf_ or read_.
JsonScanner::JsonScanner(std::string_view text)
    : p_(text.data()), end_(text.data() + text.size()), atEnd_(true) {}

// Also true when the text ends before n bytes, so callers still check available() or p_ == end_. n
// must not exceed the buffer: with no room left a read would return 0, which is taken for the end
// of the text.
bool JsonScanner::fill(size_t n) {
  if (available(n) || atEnd_) return true;
  const size_t kept = static_cast<size_t>(end_ - p_);
  // The rest may overlap its new place, hence memmove.
  std::memmove(buf_.data(), p_, kept);
  p_ = buf_.data();
  end_ = p_ + kept;
  // A short read just leads to another one; a read of 0 bytes is what ends the text.
  while (!available(n) && !atEnd_) {
    char* const into = buf_.data() + (end_ - p_);
    auto got = read_(into, buf_.size() - static_cast<size_t>(end_ - p_));
    if (!got) {
      readError_ = std::move(got).error();
      return false;
    }
    end_ += *got;
    atEnd_ = *got == 0;
  }
  return true;
}

bool JsonScanner::skipSpace() {
  for (;;) {
    while (p_ < end_ && isSpace(*p_)) ++p_;
    // True at the end of the text as well, so callers compare p_ with end_ before they look at
    // *p_.
    if (p_ < end_ || atEnd_) return true;
    if (!fill(1)) return false;
  }
}

Result<JsonOutcome> JsonScanner::scan(JsonHandler& h) {
  // What may come next.
  enum class Want { Value, ValueOrEnd, Key, KeyOrEnd, Next };
  // ValueOrEnd and KeyOrEnd hold right after an opening bracket, where the closing one may follow.
  // After a comma it is Value or Key, which is how [1,] comes to be refused.
  Want want = Want::Value;
  // A byte order mark is the library's to pass over.
  if (!fill(3)) return fail(std::move(*readError_));
  if (available(3) && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return JsonOutcome::Refused;
  for (;;) {
    // Space goes first, so that the lookahead is counted from the first byte of the token.
    if (!skipSpace() || !fill(kLookahead)) return fail(std::move(*readError_));
    // The library takes a NUL byte where a token starts for the end of the
    // text; what follows is read (for the reader's hash) and passed over.
    if (p_ == end_ || *p_ == '\0') {
      // The end is accepted after a whole value with nothing left open: an empty text still wants
      // a Value, and "[1" still has its bracket on the stack.
      if (want != Want::Next || !open_.empty()) return JsonOutcome::Refused;
      while (!atEnd_) {
        // Drops what is buffered, so that each fill(1) has to read on until the text ends.
        p_ = end_;
        if (!fill(1)) return fail(std::move(*readError_));
      }
      return JsonOutcome::Complete;
    }
    const char c = *p_;
    Step step = Step::Ok;
    switch (want) {
      case Want::Next:
        if (open_.empty()) return JsonOutcome::Refused;  // text after the value
        if (c == ',') {
          ++p_;
          want = open_.back() == '{' ? Want::Key : Want::Value;
          continue;
        }
        if (c != (open_.back() == '{' ? '}' : ']')) return JsonOutcome::Refused;
        ++p_;
        step = open_.back() == '{' ? (h.endObject() ? Step::Ok : Step::Stop)
                                   : (h.endArray() ? Step::Ok : Step::Stop);
        // want stays Next, which now speaks for the parent container or, with the stack empty, for
        // the end of the text.
        open_.pop_back();
        break;
      case Want::KeyOrEnd:
      case Want::Key: {
        if (want == Want::KeyOrEnd && c == '}') {
          ++p_;
          open_.pop_back();
          step = h.endObject() ? Step::Ok : Step::Stop;
          want = Want::Next;
          break;
        }
        if (c != '"') return JsonOutcome::Refused;
        ++p_;
        std::string_view k;
        step = scanString(k);
        if (step != Step::Ok) break;
        // k may point into the buffer, so the handler gets it before skipSpace(), which can move
        // the bytes beneath it.
        if (!h.key(k)) {
          step = Step::Stop;
          break;
        }
        if (!skipSpace()) return fail(std::move(*readError_));
        if (p_ == end_ || *p_ != ':') return JsonOutcome::Refused;
        ++p_;
        want = Want::Value;
        continue;
      }
      case Want::ValueOrEnd:
        if (c == ']') {
          ++p_;
          open_.pop_back();
          step = h.endArray() ? Step::Ok : Step::Stop;
          want = Want::Next;
          break;
        }
        [[fallthrough]];
      case Want::Value:
        if (c == '{' || c == '[') {
          ++p_;
          open_.push_back(c);
          step = (c == '{' ? h.startObject() : h.startArray()) ? Step::Ok : Step::Stop;
          want = c == '{' ? Want::KeyOrEnd : Want::ValueOrEnd;
        } else {
          step = value(h, c);
          want = Want::Next;
        }
        break;
    }
    switch (step) {
      case Step::Ok:
        break;
      case Step::Stop:
        return JsonOutcome::Stopped;
      case Step::Refuse:
        return JsonOutcome::Refused;
      case Step::Failed:
        return fail(std::move(*readError_));
    }
  }
}

JsonScanner::Step JsonScanner::value(JsonHandler& h, char c) {
  switch (c) {
    case '"': {
      ++p_;
      std::string_view s;
      const Step step = scanString(s);
      if (step != Step::Ok) return step;
      return h.string(s) ? Step::Ok : Step::Stop;
    }
    case 't':
      return literal(h, "true");
    case 'f':
      return literal(h, "false");
    case 'n':
      return literal(h, "null");
    default:
      return c == '-' || isDigit(c) ? scanNumber(h) : Step::Refuse;
  }
}

// Reads nothing itself: scan() has made the lookahead ready, so a word that does not fit was cut
// off by the end of the text. What follows is left to scan(): "falsey" passes as false and is then
// refused at the y.
JsonScanner::Step JsonScanner::literal(JsonHandler& h, std::string_view word) {
  if (!available(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0) {
    return Step::Refuse;
  }
  p_ += word.size();
  const bool go = word == "null" ? h.null() : h.boolean(word == "true");
  return go ? Step::Ok : Step::Stop;
}

// Begins after the opening quote. [start, p_) is the run not yet copied. A string without escapes
// that fits the window comes back as a view of it; from the first escape or refill on, the runs
// are gathered in scratch_ and the view is of that.
JsonScanner::Step JsonScanner::scanString(std::string_view& out) {
  const char* start = p_;
  bool copied = false;  // whether scratch_ holds the string's beginning
  const auto keep = [&] {
    if (!copied) scratch_.clear();
    copied = true;
    scratch_.append(start, p_);
  };
  for (;;) {
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) {
      if (atEnd_) return Step::Refuse;
      // Must come before fill(), which moves the bytes that start points to; start is then set
      // anew.
      keep();
      if (!fill(kLookahead)) return Step::Failed;
      start = p_;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copied) {
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return Step::Ok;
    }
    if (c != '\\' && c < 0x80) return Step::Refuse;  // a control character
    // Enough for the longest escape, a surrogate pair, or the longest UTF-8 sequence, so that one
    // split between two pieces is completed before it is judged.
    const size_t need = c == '\\' ? 12 : 4;
    if (!available(need) && !atEnd_) {
      keep();
      if (!fill(need)) return Step::Failed;
      start = p_;
    }
    if (c == '\\') {
      keep();
      ++p_;
      if (!unescape()) return Step::Refuse;
      start = p_;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const size_t n = utf8Length(u, reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return Step::Refuse;
      p_ += n;
    }
  }
}

bool JsonScanner::unescape() {
  // The one-letter escapes and what they stand for.
  constexpr std::string_view kLetters = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
  // scanString() has asked for 12 bytes, so running short in here means that the text itself ends.
  if (!available(1)) return false;
  const char e = *p_++;
  // The two strings pair up by position: n is at index 5, and so is the line feed.
  if (const size_t i = kLetters.find(e); i != std::string_view::npos) {
    scratch_ += kMeanings[i];
    return true;
  }
  if (e != 'u') return false;
  const auto hex4 = [this]() -> int {
    if (!available(4)) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexValue(p_[i]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    p_ += 4;
    return v;
  };
  const int hi = hex4();
  // A low surrogate is accepted as the second half of a pair and nowhere else.
  if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return false;
  uint32_t cp = static_cast<uint32_t>(hi);
  if (hi >= 0xD800 && hi <= 0xDBFF) {
    if (!available(2) || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    const int lo = hex4();
    // The -1 of a malformed second half is below 0xDC00 and fails here too.
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(lo - 0xDC00);
  }
  appendUtf8(scratch_, cp);
  return true;
}

// Finds the extent of the number by JSON's grammar before converting, because from_chars also
// takes forms that JSON does not, such as 01. Here a leading 0 ends the integer part, and scan()
// refuses the 1 after it.
JsonScanner::Step JsonScanner::scanNumber(JsonHandler& h) {
  const char* q = p_;
  const bool negative = *q == '-';
  if (negative) ++q;
  const auto digits = [&] {
    const char* from = q;
    while (q < end_ && isDigit(*q)) ++q;
    return q > from;
  };
  if (q < end_ && *q == '0') {
    ++q;
  } else if (!digits()) {
    return Step::Refuse;
  }
  const char* const integerEnd = q;
  if (q < end_ && *q == '.') {
    ++q;
    if (!digits()) return Step::Refuse;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (!digits()) return Step::Refuse;
  }
  if (q == end_ && !atEnd_) return Step::Refuse;  // longer than the lookahead
  const char* const begin = p_;
  p_ = q;
  if (integerEnd == q) {
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(begin + negative, q, magnitude);
    // 18446744073709551616 overflows uint64 and -9223372036854775809 exceeds the check below, so
    // both go on to be read as doubles.
    if (ec == std::errc() && end == q) {
      if (!negative) return h.unsignedInteger(magnitude) ? Step::Ok : Step::Stop;
      if (magnitude <= uint64_t{1} << 63) {
        // 2^63 does not fit a positive int64 that could be negated, so that one value is named
        // directly.
        const int64_t v =
            magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return h.integer(v) ? Step::Ok : Step::Stop;
      }
    }
  }
  // Any other number; one out of the range of a double is the library's.
  double v = 0;
  const auto [end, ec] = std::from_chars(begin, q, v);
  if (ec != std::errc() || end != q || !std::isfinite(v)) return Step::Refuse;
  return h.number(v) ? Step::Ok : Step::Stop;
}

Result<JsonOutcome> parseWithLibrary(std::string_view text, JsonHandler& h) {
  LibraryEvents events{h, std::nullopt};
  bool whole = false;
  try {
    whole = Json::sax_parse(text, &events);
  } catch (const Json::exception& e) {
    return fail(Error(fmt::format("json: {}", e.what())));
  }
  if (events.error) return fail(std::move(*events.error));
  return whole ? JsonOutcome::Complete : JsonOutcome::Stopped;
}

}  // namespace quorvel
