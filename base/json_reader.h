// The fast path of json::parse: a reader that builds the document straight
// from the text, with strings that need no decoding copied whole.
//
// It answers only for what it has fully checked. A document it accepts is
// exactly the one nlohmann's parser would build from the same text (the same
// type at every place: non-negative integers unsigned, negative ones signed,
// integers beyond 64 bits and numbers with a fraction or exponent double;
// the last of repeated keys wins). Everything else it gives up on, and
// json::parse asks nlohmann, which then also words the error: any invalid
// text, a byte order mark, a NUL after the document, nesting deeper than
// kMaxDepth, a number too large for a double or so small that it rounds
// to zero.
#pragma once

#include <string_view>

#include "base/json.h"

namespace quorvel::json {

// Reads text as one whole JSON document (whitespace around it allowed) into
// out. Returns false when it gives up; out is then unspecified.
bool readDocument(std::string_view text, Json& out);

}  // namespace quorvel::json
