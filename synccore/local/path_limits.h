// Linux's limits on names and paths, and fitting text to them.
//
// A name (one path element) takes at most 255 bytes; a path handed to the
// kernel at most PATH_MAX - 1 bytes. A sync path therefore only names a
// local file when the sync directory's own absolute path and the sync path
// together stay within that limit; past it, files can still be reached one
// level at a time, but nothing that names them by their whole path (a
// watch, an open by path, the kernel's name of an open directory) works.
//
// Pure functions apart from syncDirPathBytes, which asks the file system;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Longest name (one path element) and path Linux takes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4095;

// The longest beginning of text of at most maxBytes that does not end
// inside a UTF-8 character (bytes that are not UTF-8 count one by one).
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);
// The longest end of text of at most maxBytes that does not begin inside a
// UTF-8 character.
std::string_view utf8Suffix(std::string_view text, size_t maxBytes);

// The bytes the sync directory's path puts in front of every sync path
// below it: the longer of its absolute form and, where it exists, the path
// it resolves to through links.
size_t syncDirPathBytes(const std::string& syncDir);

// A path as a log record shows it: whole up to 256 bytes; longer ones by
// their beginning and end around "...", with the whole length.
std::string pathForLog(std::string_view path);

}  // namespace quorvel
