// nlohmann's own reader and writer with this program's rules around them:
// the behaviour json::parse and the dump functions keep byte for byte while
// they take faster paths. Those paths hand back to these functions whatever
// they do not handle themselves (every error, rare values), and tests,
// fuzzing and benchmarks compare against them.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quorvel::json::reference {

// Refuses nesting deeper than kMaxDepth (counted over the whole text, also
// after the document), then parses with nlohmann; its exception becomes the
// error "json: <what()>".
Result<Json> parse(std::string_view text);

// nlohmann's dump(indent) (indent < 0: compact) with invalid UTF-8 replaced
// by U+FFFD, then <, > and & rewritten as \u003c, \u003e and \u0026.
std::string dump(const Json& j, int indent);
std::string dump(const OrderedJson& j, int indent);

// The string s as dump() writes it, quotes included.
std::string dumpString(std::string_view s);

// Whether a and b are the same document: the same type at every place
// (nlohmann's == takes 1, 1u and 1.0 for equal), the same bits of every
// number and the same members in the same order.
bool identical(const Json& a, const Json& b);

}  // namespace quorvel::json::reference
