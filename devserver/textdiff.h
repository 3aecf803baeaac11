// The line-based text delta of the delta endpoints.
//
// Text is cut into lines that keep their line feed ("a\n", "b\n", and a
// last line without one when the text does not end in a line feed), so
// joining the lines gives back the exact bytes. A delta is a list of
// operations on the base text's lines, in order of their position:
//   {"type": "delete", "start": i, "lines": [...]}  removes the base lines
//       i, i+1, ... which must equal "lines" (so a delta applied to the
//       wrong base fails instead of producing wrong content);
//   {"type": "insert", "start": i, "lines": [...]}  puts "lines" before base
//       line i (i may be the number of base lines: at the end).
// Positions never go back: each operation starts at or after the end of the
// previous one (a delete ends after its lines, an insert at its start).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::devserver {

struct TextOp {
  std::string type;  // "delete" or "insert"
  int64_t start = 0;
  std::vector<std::string> lines;
};

std::vector<std::string> splitLines(std::string_view text);

// A short delta that turns base into next. Differences beyond what a
// bounded search finds come out as one larger delete and insert.
std::vector<TextOp> diffLines(std::string_view base, std::string_view next);

// The text that ops make of base; 400 errors for operations that do not fit
// it. maxSize bounds the result.
Result<std::string> applyLines(std::string_view base, const std::vector<TextOp>& ops,
                               int64_t maxSize);

}  // namespace quorvel::devserver
