// Byte scanning shared by the JSON reader and writer: runs of bytes that
// stand for themselves inside a JSON string, found eight bytes at a time,
// and the length of one well-formed UTF-8 sequence.
//
// The eight-byte tests work on a word of eight bytes (SWAR): each says
// exactly whether any byte of the word is of a kind (the classic
// "has zero byte" and "has byte less than n" tricks), not which one, so a
// word with a hit is looked at again byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::json::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHigh = 0x8080808080808080;

// Nonzero exactly when some byte of x is zero.
constexpr uint64_t zeroByte(uint64_t x) {
  return (x - kOnes) & ~x & kHigh;
}

// Nonzero exactly when some byte of x is below n (n at most 0x80).
constexpr uint64_t byteBelow(uint64_t x, uint8_t n) {
  return (x - kOnes * n) & ~x & kHigh;
}

// Which bytes a run may hold. Reading stops at what a string must not hold
// raw or has to decode: '"', '\\', control characters and every byte of
// 0x80 and above (checked as UTF-8 apart). Writing also stops at '<', '>'
// and '&', which are written as \u003c, \u003e and \u0026.
enum class Run { read, write };

template <Run kind>
constexpr bool plainByte(unsigned char c) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return kind == Run::read || (c != '<' && c != '>' && c != '&');
}

template <Run kind>
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = plainByte<kind>(static_cast<unsigned char>(c));
  return t;
}();

// Nonzero exactly when some byte of the word x is not plain.
template <Run kind>
constexpr uint64_t stopByte(uint64_t x) {
  uint64_t stop = byteBelow(x, 0x20) | (x & kHigh) | zeroByte(x ^ (kOnes * '\\'));
  if constexpr (kind == Run::read) {
    stop |= zeroByte(x ^ (kOnes * '"'));
  } else {
    // 0x22 '"' and 0x26 '&' differ in one bit, as do 0x3c '<' and 0x3e '>'.
    stop |= zeroByte((x ^ (kOnes * 0x22)) & (kOnes * 0xfb));
    stop |= zeroByte((x ^ (kOnes * 0x3c)) & (kOnes * 0xfd));
  }
  return stop;
}

// Number of plain bytes at the start of [p, end).
template <Run kind>
inline size_t plainRun(const char* p, const char* end) {
  const char* q = p;
  while (end - q >= 8) {
    uint64_t word;
    std::memcpy(&word, q, 8);
    if (stopByte<kind>(word) != 0) break;
    q += 8;
  }
  while (q != end && kPlain<kind>[static_cast<unsigned char>(*q)]) ++q;
  return static_cast<size_t>(q - p);
}

// Length (2 to 4) of the well-formed UTF-8 sequence at p, whose first byte
// is 0x80 or above, or 0 when [p, end) does not start with one. Well-formed
// as Unicode defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF.
inline size_t utf8Sequence(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return i < avail && u[i] >= lo && u[i] <= hi;
  };
  const unsigned c = u[0];
  if (c >= 0xc2 && c <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned hi = c == 0xed ? 0x9f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xf4 ? 0x8f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Whether all of [p, end) is well-formed UTF-8.
inline bool validUtf8(const char* p, const char* end) {
  while (p != end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHigh) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8Sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace quorvel::json::scan
