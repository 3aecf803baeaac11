// Base64 decoding for request bodies that carry contents inline: straight
// into a buffer that the caller reuses from one content to the next, in a
// single pass that checks as it goes.
//
// Accepts exactly what base64Decode (base/crypto.h) accepts and gives the
// same bytes: the standard alphabet, a length that is a multiple of four,
// at most two "=" and only at the end, and zero bits where the padding
// leaves some unused. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::devserver {

// Decodes text into out, replacing what out held; false (out unspecified)
// when text is not valid base64.
bool decodeBase64Into(std::string_view text, std::string& out);

}  // namespace quorvel::devserver
