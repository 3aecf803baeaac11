// The fast path of json::dumpCompact and json::dumpIndented: a writer of the
// document that appends strings needing no escaping whole.
//
// Its text is byte for byte what nlohmann's dump(indent, ' ', false,
// replace) gives with <, > and & then rewritten as \u003c, \u003e and
// \u0026 (see json_reference.h): the same layout, the same escapes (\b \f
// \n \r \t \" \\ and \u00xx for other control characters; '/', DEL and
// valid UTF-8 as they are). Numbers other than integers and strings holding
// invalid UTF-8 are written by nlohmann itself; binary and discarded values
// (never parsed, never built by records) make it give up.
#pragma once

#include <string>

#include "base/json.h"

namespace quorvel::json {

// Appends j to out, compact for indent < 0, else with indent spaces per
// level. Returns false when it gives up; out then holds a partial text.
bool writeDocument(const Json& j, int indent, std::string& out);
bool writeDocument(const OrderedJson& j, int indent, std::string& out);

}  // namespace quorvel::json
