/*
 * Reads, writes and replaces files through POSIX calls, turning each failure into an error that
 * names the operation and path. Both readers share one loop that runs to end of file, and all
 * writers share one that continues after short writes. Atomic replacement builds on these pieces:
 * it fills a temporary file beside the target, flushes it, renames it and then flushes the
 * directory, and that order is what makes it survive a crash.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/unique_fd.h"

namespace quorvel {

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(fmt::format("write {}", path), errno));
    }
    // A short write leaves a remainder: if 4 of 10 bytes were taken, the next call starts at the
    // fifth byte with 6 to go.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Reads the open file fd to its end; path names it in errors. st, when
// given, receives the file's state as of the end of the read.
Result<std::string> readOpened(int fd, const std::string& path, struct stat* st) {
  // Read straight into the string, sized by the file's length (one more
  // byte tells the end); a file that grows meanwhile is read to its end.
  struct stat before;
  // A 10-byte file gets an 11-byte buffer: the first read can fill 10, and the second has one byte
  // of room in which to report the end without another resize. Files that report size 0, as those
  // in /proc do, start with 64 KiB.
  size_t grow = ::fstat(fd, &before) == 0 && before.st_size > 0
                    ? static_cast<size_t>(before.st_size) + 1
                    : size_t{64 * 1024};
  std::string out;
  size_t used = 0;
  for (;;) {
    // Growing whenever the buffer is full means read() is never asked for zero bytes; its result
    // of 0 would pass for the end of the file.
    if (used == out.size()) {
      out.resize(used + grow);
      grow = 64 * 1024;
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  if (st && ::fstat(fd, st) != 0)
    return fail(Error::fromErrno(fmt::format("stat {}", path), errno));
  return out;
}

}  // namespace

std::vector<std::string_view> completeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\n\nb" this yields "a" and an empty line; "b" has no line break and is dropped.
  for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  return readOpened(fd.get(), path, nullptr);
}

Result<std::string> readFileAt(int dirFd, const std::string& name, const std::string& path,
                               struct stat* st) {
  // The lookup starts at the open directory, so it still reaches the right one if that directory
  // has been renamed; path is used for error text only.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  return readOpened(fd.get(), path, st);
}

// Purely textual: "a/b" gives "a", "/x" gives "/", and a trailing slash counts, so "a/b/" gives
// "a/b".
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Slashes at the seam collapse, so "a/" and "/b" give "a/b". An empty a returns b unchanged,
// leading slashes included, and an empty b leaves a trailing slash on a.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

Result<> fsyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno(fmt::format("open {}", dir), errno));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(fmt::format("sync {}", dir), errno));
  return {};
}

// Recurses to the nearest existing ancestor, then creates directories on the way back. An empty
// dir succeeds without doing anything.
Result<> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(fmt::format("mkdir {}: not a directory", dir),
                      std::make_error_code(std::errc::not_a_directory)));
  }
  std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") QV_TRY(makeDirs(parent, mode));
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success. It also covers "a/b/", whose textual parent "a/b" has just been created.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno(fmt::format("mkdir {}", dir), errno));
  }
  return {};
}

Result<> writeFileAtomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options) {
  const std::string dir = parentDir(path);
  mode_t mode = options.newFileMode;
  if (options.keepExistingMode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  // The temporary file must be in the target's directory because rename() cannot cross file
  // systems.
  std::string tmpl = joinPath(dir, options.tempPrefix + "XXXXXX" + options.tempSuffix);
  // mkstemps() overwrites the X characters in place, so it needs a writable, NUL-terminated
  // buffer, and the suffix length to find them.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemps(name.data(), static_cast<int>(options.tempSuffix.size())));
  if (fd.get() < 0)
    return fail(Error::fromErrno(fmt::format("create temp file in {}", dir), errno));
  const std::string tmp(name.data());

  // The lambda turns every failure after the file's creation into one result, including the early
  // returns inside QV_TRY, so a single unlink below cleans up for all of them.
  auto result = [&]() -> Result<> {
    // mkstemps() creates the file with mode 0600. Setting the mode before the rename means the
    // target never appears with the wrong one.
    if (::fchmod(fd.get(), mode) != 0) {
      return fail(Error::fromErrno(fmt::format("chmod {}", tmp), errno));
    }
    QV_TRY(writeAll(fd.get(), data, tmp));
    // The content must reach the disk before the rename does, or a crash could leave the new name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(fmt::format("sync {}", tmp), errno));
    if (::close(fd.release()) != 0) {
      return fail(Error::fromErrno(fmt::format("close {}", tmp), errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return fail(Error::fromErrno(fmt::format("rename {} {}", tmp, path), errno));
    }
    return fsyncDir(dir);
  }();
  if (!result) ::unlink(tmp.c_str());
  return result;
}

}  // namespace quorvel

namespace quorvel {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

}  // namespace quorvel

namespace quorvel {

namespace {

// Writes data to the file opened with O_WRONLY | O_CREAT | flags.
Result<> writeOpened(const std::string& path, std::string_view data, mode_t mode, int flags) {
  // The mode matters only when O_CREAT really creates the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  QV_TRY(writeAll(fd.get(), data, path));
  if (::close(fd.release()) != 0)
    return fail(Error::fromErrno(fmt::format("close {}", path), errno));
  return {};
}

}  // namespace

Result<> appendToFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_APPEND positions each write at the current end, even if the file has grown since it was
  // opened.
  return writeOpened(path, data, mode, O_APPEND);
}

Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeOpened(path, data, mode, O_TRUNC);
}

}  // namespace quorvel
