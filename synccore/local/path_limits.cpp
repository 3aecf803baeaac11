/*
 * Cuts text at character borders, measures how much of the path limit the sync directory uses up,
 * and shortens long paths for log records with the help of those cuts.
 */
#include "synccore/local/path_limits.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/syncpath.h"

namespace quorvel {

namespace {

// Head and tail together are 240 bytes, so they cannot overlap in a path of more than 256.
constexpr size_t kLoggedWhole = 256;
constexpr size_t kLoggedHead = 160;
constexpr size_t kLoggedTail = 80;

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte cut off; if it continues a character, the cut moves back to that
  // character's start. For "a", a two-byte character and "b" with maxBytes 2, end goes from 2 to
  // 1.
  size_t end = maxBytes;
  // At most three continuation bytes belong to one character.
  for (int back = 0; back < 3 && end > 0 && isContinuation(text[end]); ++back) --end;
  if (isContinuation(text[end])) end = maxBytes;  // not UTF-8 here: any cut will do
  return text.substr(0, end);
}

std::string_view utf8Suffix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Here the cut moves forward instead, giving up the rest of a split character.
  size_t begin = text.size() - maxBytes;
  const size_t limit = std::min(text.size(), begin + 3);
  while (begin < limit && isContinuation(text[begin])) ++begin;
  if (begin < text.size() && isContinuation(text[begin])) begin = text.size() - maxBytes;
  return text.substr(begin);
}

size_t syncDirPathBytes(const std::string& syncDir) {
  std::string absolute = syncDir.empty() ? "." : syncDir;
  if (!absolute.starts_with('/')) {
    auto cwd = std::make_unique<char[]>(PATH_MAX);
    if (::getcwd(cwd.get(), PATH_MAX) != nullptr)
      absolute = std::string(cwd.get()) + "/" + absolute;
  }
  size_t bytes = cleanPath(absolute).size();
  auto real = std::make_unique<char[]>(PATH_MAX);
  // Where the path does not resolve, the length of the cleaned absolute form stands.
  if (::realpath(absolute.c_str(), real.get()) != nullptr) {
    bytes = std::max(bytes, std::string_view(real.get()).size());
  }
  return bytes;
}

std::string pathForLog(std::string_view path) {
  if (path.size() <= kLoggedWhole) return std::string(path);
  return fmt::format("{}...{} ({} bytes)", utf8Prefix(path, kLoggedHead),
                     utf8Suffix(path, kLoggedTail), path.size());
}

}  // namespace quorvel
