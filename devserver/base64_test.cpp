// The inline decoder against the strict one of base/crypto.h: the same
// answer, accepted or refused, for every text tried.
#include "devserver/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace quorvel::devserver {
namespace {

// Both decoders on text: refused by both, or the same bytes from both.
void expectSameAsStrict(const std::string& text) {
  std::string out = "left over from an earlier content";
  const bool ok = decodeBase64Into(text, out);
  const auto strict = base64Decode(text);
  ASSERT_EQ(ok, strict.has_value()) << '"' << text << '"';
  if (ok) {
    EXPECT_EQ(out, *strict) << '"' << text << '"';
  }
}

TEST(DecodeBase64Into, AgreesWithTheStrictDecoderOnEdgeCases) {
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
  for (const std::string& text : cases) expectSameAsStrict(text);
}

TEST(DecodeBase64Into, AgreesWithTheStrictDecoderOnEncodedBytesAndEveryOneByteChange) {
  std::mt19937 rng(7);
  for (size_t size = 0; size <= 40; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = base64Encode(bytes);
    std::string out;
    ASSERT_TRUE(decodeBase64Into(text, out)) << text;
    EXPECT_EQ(out, bytes);
    // Each position changed to a digit, the padding, a byte outside.
    for (size_t i = 0; i < text.size(); ++i) {
      for (char c : {'A', 'B', 'z', '/', '=', '-', '\0', '\xc3'}) {
        std::string changed = text;
        changed[i] = c;
        expectSameAsStrict(changed);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::devserver
