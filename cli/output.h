// Terminal output of the commands.
//
// A command's exit status must not depend on whether its output can be
// written: standard error may be closed or full (`quorvel status 2>&-`,
// `2>/dev/full`), and fmt::print throws on a failed write. These functions
// write the whole text and flush, and drop it silently when that fails.
//
// Thread-safe as stdio is.
#pragma once

#include <string_view>

namespace quorvel::cli {

// Writes text to standard output and flushes it; failures are ignored.
void printOut(std::string_view text);
// Writes text to standard error; failures are ignored.
void printErr(std::string_view text);

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that files the program opens later never take the place of a
// standard stream (and receive its output). Call first thing in main.
void ensureStandardStreams();

}  // namespace quorvel::cli
