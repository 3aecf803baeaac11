#include "base/crypto.h"

#include <openssl/evp.h>

#include <array>

namespace quorvel {

namespace {

// Fetched once: the lookup is costly next to hashing a small file.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string toHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high half first: 0xba becomes "ba".
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// The value of each byte as a base64 digit of the standard alphabet, or
// kInvalid.
constexpr uint32_t kInvalid = 0x100;

constexpr std::array<uint32_t, 256> kBase64Values = [] {
  std::array<uint32_t, 256> values{};
  values.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<uint32_t>(i);
  }
  return values;
}();

uint32_t base64Value(char c) {
  return kBase64Values[static_cast<unsigned char>(c)];
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, sha256Md(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(ctx_, data, size);
}

std::string Sha256::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &len);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(ctx_, sha256Md(), nullptr);
  return toHex(digest.data(), len);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string base64Encode(std::string_view data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 6 input bytes need 8 + 1, and
  // the resize below cuts back to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64DecodeInto(std::string_view text, std::string& out) {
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
    const uint32_t a = base64Value(in[0]), b = base64Value(in[1]), c = base64Value(in[2]),
                   d = base64Value(in[3]);
    seen |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<char>(v >> 16);
    to[1] = static_cast<char>(v >> 8);
    to[2] = static_cast<char>(v);
  }
  if (padding == 0) return (seen & kInvalid) == 0;
  // The bits that padding leaves unused must be zero, so each text has one
  // encoding only.
  const uint32_t a = base64Value(in[0]), b = base64Value(in[1]);
  seen |= a | b;
  if (padding == 2) {
    // One byte: the second digit's low four bits are unused.
    if ((seen & kInvalid) != 0 || (b & 0xf) != 0) return false;
    to[0] = static_cast<char>((a << 2) | (b >> 4));
    return true;
  }
  // Two bytes: the third digit's low two bits are unused.
  const uint32_t c = base64Value(in[2]);
  seen |= c;
  if ((seen & kInvalid) != 0 || (c & 0x3) != 0) return false;
  const uint32_t v = (a << 10) | (b << 4) | (c >> 2);
  to[0] = static_cast<char>(v >> 8);
  to[1] = static_cast<char>(v);
  return true;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (!base64DecodeInto(text, out)) return fail(Error("illegal base64 data"));
  return out;
}

}  // namespace quorvel
