#include "devserver/base64.h"

#include <array>
#include <cstdint>

namespace quorvel::devserver {

namespace {

// The value of each byte as a base64 digit, or kInvalid.
constexpr uint32_t kInvalid = 0x100;

constexpr std::array<uint32_t, 256> makeValues() {
  std::array<uint32_t, 256> values{};
  for (uint32_t& v : values) v = kInvalid;
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kDigits.size(); ++i) {
    values[static_cast<unsigned char>(kDigits[i])] = static_cast<uint32_t>(i);
  }
  return values;
}

constexpr std::array<uint32_t, 256> kValues = makeValues();

uint32_t valueOf(char c) {
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

bool decodeBase64Into(std::string_view text, std::string& out) {
  const size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) {
    out.clear();
    return true;
  }
  const size_t padding = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  out.resize(n / 4 * 3 - padding);
  const size_t whole = n / 4 - (padding > 0 ? 1 : 0);  // quads without padding
  const char* in = text.data();
  char* to = out.data();
  uint32_t seen = 0;  // kInvalid stays clear only if every digit is one
  for (size_t q = 0; q < whole; ++q, in += 4, to += 3) {
    const uint32_t a = valueOf(in[0]), b = valueOf(in[1]), c = valueOf(in[2]), d = valueOf(in[3]);
    seen |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<char>(v >> 16);
    to[1] = static_cast<char>(v >> 8);
    to[2] = static_cast<char>(v);
  }
  if (padding == 0) return (seen & kInvalid) == 0;
  const uint32_t a = valueOf(in[0]), b = valueOf(in[1]);
  seen |= a | b;
  if (padding == 2) {
    // One byte: the second digit's low four bits are unused.
    if ((seen & kInvalid) != 0 || (b & 0xf) != 0) return false;
    to[0] = static_cast<char>((a << 2) | (b >> 4));
    return true;
  }
  // Two bytes: the third digit's low two bits are unused.
  const uint32_t c = valueOf(in[2]);
  seen |= c;
  if ((seen & kInvalid) != 0 || (c & 0x3) != 0) return false;
  const uint32_t v = (a << 10) | (b << 4) | (c >> 2);
  to[0] = static_cast<char>(v >> 8);
  to[1] = static_cast<char>(v);
  return true;
}

}  // namespace quorvel::devserver
