// Reading the daemon's log file as lines: what showing and following the
// log share.
//
// Plain values and functions; a LineSplitter belongs to one reader.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace quorvel::cli {

// Showing stops at a longer line: no record is that long, so what follows is
// not worth printing. Following cuts such a line into pieces instead.
inline constexpr size_t kMaxLineLength = 256 * 1024;
inline constexpr size_t kReadChunk = 64 * 1024;

// Opens path for reading; the error names the path.
inline Result<int> openLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  return fd;
}

// Splits a stream of bytes into lines: line breaks and a carriage return
// before them are removed; bytes after the last line break wait for more.
class LineSplitter {
 public:
  // Calls onLine for each complete line until it returns false; returns
  // whether every call returned true.
  template <class F>
  bool feed(std::string_view data, F&& onLine) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(data);
        return true;
      }
      pending_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (pending_.ends_with('\r')) pending_.pop_back();
      const bool more = onLine(std::string_view(pending_));
      pending_.clear();
      if (!more) return false;
    }
    return true;
  }

  // The bytes after the last line break, as a line (a carriage return at the
  // end removed).
  std::string takeRest() {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (rest.ends_with('\r')) rest.pop_back();
    return rest;
  }
  size_t pendingSize() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace quorvel::cli
