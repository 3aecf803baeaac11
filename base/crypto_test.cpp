/*
 * Checks the hash against known digests, in one piece and in several, and base64 by round trips,
 * fixed encodings and malformed texts.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel
