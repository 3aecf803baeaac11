// Lexical helpers for sync paths ("/docs/a.txt": "/" separators, a leading
// "/"). They never touch the file system.
//
// cleanPath follows the usual lexical rules: repeated "/" collapse, "."
// elements go, ".." removes the element before it, ".." at the start of a
// rooted path goes, ".." at the start of a relative path stays, and an
// empty result is ".". Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

std::string cleanPath(std::string_view path);
// The directory part of path, cleaned ("/a/b.txt" -> "/a", "/b.txt" -> "/",
// "b.txt" -> ".").
std::string pathDir(std::string_view path);
// path without the "/" it ends with ("/docs/" -> "/docs"); "/" stays "/".
std::string_view withoutTrailingSlashes(std::string_view path);
// The last element ("/a/b.txt" -> "b.txt"); trailing "/" are ignored.
std::string pathBase(std::string_view path);

}  // namespace quorvel
