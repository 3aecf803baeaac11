/*
 * Lists a directory's regular files, builds the set of files a directory must have, and compares
 * the two by path and length or byte by byte. The expected side keeps a path to each source rather
 * than its bytes, so sources must stay in place until sameContents() has read them. Both sides are
 * maps sorted by relative path, which the lookups and the order of the reports rely on.
 */
#include "bench/tree_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace quorvel::bench {

namespace fs = std::filesystem;

Listing listFiles(const std::string& dir) {
  Listing out;
  std::error_code ec;
  // An error on opening or advancing ends the walk without being reported, so the result may be
  // empty or partial.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry;
    // Only the top level is skipped: "a/.quorvel/x" is listed.
    if (it.depth() == 0 && it->path().filename() == ".quorvel") {
      it.disable_recursion_pending();
      continue;
    }
    // Follows symlinks, so a link to a regular file is listed with its target's length.
    if (!it->is_regular_file(entry)) continue;
    const uintmax_t size = it->file_size(entry);
    if (entry) continue;
    out.emplace(it->path().lexically_relative(dir).string(), size);
  }
  return out;
}

uint64_t totalBytes(const Listing& listing) {
  uint64_t n = 0;
  for (const auto& entry : listing) n += entry.second;
  return n;
}

ExpectedTree expectTree(const std::string& source, const std::string& prefix) {
  ExpectedTree out;
  for (const auto& [path, size] : listFiles(source)) {
    // The common prefix keeps listFiles()'s order, so the end is always the right hint.
    out.emplace_hint(out.end(), prefix.empty() ? path : prefix + "/" + path,
                     Expected{size, source + "/" + path});
  }
  return out;
}

Result<> expectFile(ExpectedTree& tree, const std::string& path, const std::string& source) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(source, ec);
  if (ec) return fail(errorf("{}: {}", source, ec.message()));
  tree[path] = Expected{size, source};
  return {};
}

bool sameListing(const Listing& have, const ExpectedTree& want) {
  // Paths are unique, so equal counts plus every wanted path found leave no room for extras.
  return have.size() == want.size() && listsAll(have, want);
}

bool listsAll(const Listing& have, const ExpectedTree& want) {
  for (const auto& [path, expected] : want) {
    const auto it = have.find(path);
    if (it == have.end() || it->second != expected.size) return false;
  }
  return true;
}

namespace {

// Reads up to size bytes; fewer only at the end of the file.
ssize_t readFull(int fd, char* buf, size_t size) {
  // read(2) may return short; filling the buffer keeps both files' blocks aligned in
  // sameContents().
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Result<bool> sameContents(const std::string& dir, const ExpectedTree& want) {
  std::vector<char> expected(1 << 20), found(1 << 20);
  for (const auto& [path, file] : want) {
    UniqueFd a(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!a.valid()) return fail(Error::fromErrno(file.source, errno));
    UniqueFd b(::open((dir + "/" + path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!b.valid()) return false;
    for (;;) {
      const ssize_t n = readFull(a.get(), expected.data(), expected.size());
      if (n < 0) return fail(Error::fromErrno(file.source, errno));
      const ssize_t m = readFull(b.get(), found.data(), found.size());
      // Lengths are compared first, so a failed read of b (-1) yields false before memcmp. A 1.5
      // MiB pair takes three rounds: 1 MiB, 512 KiB, then 0, which ends the loop.
      if (m != n || std::memcmp(expected.data(), found.data(), static_cast<size_t>(n)) != 0) {
        return false;
      }
      if (n == 0) break;
    }
  }
  return true;
}

std::string describeDifference(const ExpectedTree& want, const Listing& have, size_t most) {
  std::vector<std::string> found;
  size_t more = 0;
  const auto note = [&](std::string text) {
    // Five differences with most = 3 give three texts and "; 2 more".
    if (found.size() < most)
      found.push_back(std::move(text));
    else
      ++more;
  };
  for (const auto& [path, expected] : want) {
    const auto it = have.find(path);
    if (it == have.end())
      note(fmt::format("missing {} ({} bytes)", path, expected.size));
    else if (it->second != expected.size)
      note(fmt::format("{}: {} bytes, not {}", path, it->second, expected.size));
  }
  for (const auto& entry : have) {
    if (!want.contains(entry.first)) note("extra " + entry.first);
  }
  std::string text;
  for (const std::string& f : found) text += (text.empty() ? "" : "; ") + f;
  if (more > 0) text += fmt::format("; {} more", more);
  return text;
}

}  // namespace quorvel::bench
