// Harness of the strict base64 decoder that reads batch download contents.
#include "base/crypto.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "base64";

constexpr std::string_view kTokens[] = {
    "=", "==", "===", "A", "AA==", "AAA=", "+/", "-_", " ", "\n", "\r\n", "YQ==", "YWI=",
};

void run(std::string_view input) {
  // Each text has one encoding only, so whatever decodes encodes back to
  // the very same text.
  auto bytes = base64Decode(input);
  if (bytes) {
    const std::string again = base64Encode(*bytes);
    QV_FUZZ_CHECK(kName, again == input, "{} decodes to {} bytes that encode as {}", preview(input),
                  bytes->size(), preview(again));
  }
  // And any bytes come back from their encoding.
  auto back = base64Decode(base64Encode(input));
  QV_FUZZ_CHECK(kName, back && *back == input, "{} does not survive its own encoding",
                preview(input));
}

}  // namespace

Harness base64Harness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = false};
}

}  // namespace quorvel::fuzz
