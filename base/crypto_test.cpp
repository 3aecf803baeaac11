#include "base/crypto.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(CryptoTest, Sha256KnownValues) {
  EXPECT_EQ(sha256Hex(""), kEmptySha256);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
  EXPECT_EQ(h.hexDigest(), kEmptySha256);  // starts over
}

TEST(CryptoTest, Base64RoundTripAndStrictness) {
  // The lengths cover every remainder modulo 3, so each padding form occurs; the last sample needs
  // an explicit length because it starts with a NUL.
  const std::vector<std::string> samples = {
      "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  for (const std::string& s : samples) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // Covers wrong lengths, nonzero spare bits, characters outside the alphabet and misplaced
  // padding.
  for (const char* bad : {"Zm8", "Zm9=", "Zm===", "Z m8=", "Zm8=\n", "=Zm8", "Zm$v", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// A strict decoder by other means: the rules checked one by one, the bytes
// from OpenSSL's block decoder.
std::optional<std::string> referenceDecode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (alphabet.find(text[i]) == std::string::npos || text[i] == '\0') return std::nullopt;
  }
  if (padding > 0) {
    const size_t last = alphabet.find(text[text.size() - padding - 1]);
    if ((padding == 1 && (last & 0x3) != 0) || (padding == 2 && (last & 0xf) != 0)) {
      return std::nullopt;
    }
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Both decoders on text: refused by both, or the same bytes from both; the
// buffer's earlier content does not show.
void expectSameAsReference(const std::string& text) {
  std::string out = "left over from an earlier content";
  const bool ok = base64DecodeInto(text, out);
  const auto expected = referenceDecode(text);
  ASSERT_EQ(ok, expected.has_value()) << '"' << text << '"';
  EXPECT_EQ(base64Decode(text).has_value(), ok) << '"' << text << '"';
  if (ok) {
    EXPECT_EQ(out, *expected) << '"' << text << '"';
  }
}

TEST(CryptoTest, Base64DecodingAgreesWithTheReferenceOnEdgeCases) {
  const std::vector<std::string> cases = {
      "", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "AAAA", "////", "++++",
      // Unused bits not zero.
      "Zh==", "Zm9=",
      // Padding that is not at the end, too much, or alone.
      "Zg=a", "Z=g=", "====", "Zm==Zm9v", "Zg==Zg==", "Z===",
      // Lengths that are no multiple of four.
      "Z", "Zg", "Zg=", "Zm9vY",
      // Bytes outside the alphabet: URL-safe digits, white space, NUL, high bytes.
      "Zm-_", "Zm9v\n", " Zm9v", "Zm 9", std::string("Zm9\0", 4), "Zm9\xff", "\x80\x80\x80\x80"};
  for (const std::string& text : cases) expectSameAsReference(text);
}

TEST(CryptoTest, Base64DecodingAgreesWithTheReferenceOnEveryOneByteChange) {
  std::mt19937 rng(7);
  for (size_t size = 0; size <= 40; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = base64Encode(bytes);
    std::string out;
    ASSERT_TRUE(base64DecodeInto(text, out)) << text;
    EXPECT_EQ(out, bytes);
    // Each position changed to a digit, the padding, a byte outside.
    for (size_t i = 0; i < text.size(); ++i) {
      for (char c : {'A', 'B', 'z', '/', '=', '-', '\0', '\xc3'}) {
        std::string changed = text;
        changed[i] = c;
        expectSameAsReference(changed);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
