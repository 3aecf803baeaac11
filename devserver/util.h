// Small helpers shared by the server's handlers and storage: random
// identifiers, timestamps, content-hash and path checks.
//
// All functions are thread-safe and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::devserver {

// `bytes` random bytes from the system's generator as lower-case hex.
std::string randomHex(size_t bytes);

// A new record's identifier: 32 hex digits, the first 16 rising with the
// time of creation and a count within this process, the rest random. Records
// created one after another sit side by side in an index on it, so that a
// transaction that makes many touches few of the index's pages.
std::string risingId();

// A random six-digit decimal code ("000000" to "999999").
std::string randomCode();

// The current time as RFC 3339 in UTC with whole seconds ("...T12:00:00Z").
std::string nowRfc3339();
// The current time in milliseconds since the Unix epoch.
int64_t nowMillis();

// Whether text is a content hash: 64 lower-case hexadecimal characters.
bool isContentHash(std::string_view text);

// A file's path within its folder in the one form the server stores:
// a leading "/", names joined by single "/", no "." elements. Returns
// nothing for a path that is empty, names no file, holds a ".." element or a
// NUL byte, or has an element longer than 255 bytes.
std::optional<std::string> normalizeFilePath(std::string_view path);

// Whether name can be a folder name: 1 to 255 bytes, no "/" or NUL, not "."
// or "..".
bool isValidFolderName(std::string_view name);

// The part after the last "/" (the whole text when it has none).
std::string_view lastPathElement(std::string_view path);

// Whether the first up-to-8192 bytes hold no NUL and the whole text is
// valid UTF-8: what the text delta can carry without changing bytes.
bool isDeltaText(std::string_view content);
bool isValidUtf8(std::string_view text);

// Writes one line to standard output and flushes it; lines of different
// threads never mix.
void printLine(std::string_view line);

}  // namespace quorvel::devserver
