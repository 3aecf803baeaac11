#include "synccore/local/contained_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/syncpath.h"

namespace quorvel {

Error traversalError(std::string_view syncPath) {
  return Error(fmt::format("path traversal detected: {}", syncPath), Errc::outside_sync_dir);
}

namespace {

bool isWithin(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return fail(Error::fromErrno("getcwd", errno));
  }
  return cleanPath(std::string(buf.data()) + "/" + path);
}

// The kernel's name for an open directory: where it really is, every link
// on the way resolved. Without /proc (a bare chroot) the name the directory
// was opened by is resolved instead, which is only as good as the moment it
// is asked.
Result<std::string> realPathOf(int fd, const std::string& openedAs) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 && errno == ENOENT && ::access("/proc/self", F_OK) != 0) {
    if (::realpath(openedAs.c_str(), buf.data()) == nullptr) {
      return fail(Error::fromErrno("realpath " + openedAs, errno));
    }
    return std::string(buf.data());
  }
  if (n < 0) return fail(Error::fromErrno("readlink " + link, errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail(errorf("readlink {}: name too long", link));
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<std::string_view> elementsOf(std::string_view relDir) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < relDir.size()) {
    size_t j = relDir.find('/', i);
    if (j == std::string_view::npos) j = relDir.size();
    if (j > i) out.push_back(relDir.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

enum class WalkMode { Create, Fail, StopAtMissing };

// Where a walk ended. With StopAtMissing, a walk that met a missing level
// ends without a descriptor (fd not valid).
struct Opened {
  UniqueFd fd;
  std::string path;
};

// Opens relDir below syncDir one level at a time, verifying each level. With
// StopAtMissing a level that does not exist (or is no directory) ends the
// walk without error and without a descriptor.
Result<Opened> walk(const std::string& syncDir, std::string_view relDir, WalkMode mode,
                    std::string_view syncPath) {
  const std::string top = syncDir.empty() ? "." : syncDir;
  UniqueFd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!topFd.valid() && errno == ENOENT && mode == WalkMode::Create) {
    QV_TRY(makeDirs(top, 0755));
    topFd = UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!topFd.valid()) {
    if (errno == ENOENT && mode == WalkMode::StopAtMissing) return Opened{};
    return fail(wrapf(Error::fromErrno("open " + top, errno), "resolve sync dir"));
  }
  // The kernel's name for the sync directory, against which a level reached
  // through a link is checked: asked the first time one is.
  std::optional<std::string> root;

  UniqueFd level;  // the deepest level opened so far
  int cur = topFd.get();
  std::string path = top;
  for (std::string_view elem : elementsOf(relDir)) {
    path = joinPath(path, elem);
    if (elem == "." || elem == "..") return fail(traversalError(syncPath));
    const std::string name(elem);
    // A real directory opened below a verified one lies inside: only a
    // level reached through a link needs its real name checked.
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    UniqueFd next(::openat(cur, name.c_str(), kDirFlags | O_NOFOLLOW));
    bool throughLink = false;
    if (!next.valid() && errno == ENOTDIR) {
      next = UniqueFd(::openat(cur, name.c_str(), kDirFlags));
      throughLink = next.valid();
    }
    if (!next.valid()) {
      const int err = errno;
      if (err == ENOTDIR && mode == WalkMode::StopAtMissing) return Opened{};
      if (err != ENOENT) return fail(Error::fromErrno("open " + path, err));
      // A link that cannot be opened is a dangling one: where it leads
      // cannot be checked, so nothing goes through it. Anything else there
      // now was made meanwhile (another batch making the same directory).
      struct stat st;
      if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(traversalError(syncPath));
      }
      if (mode == WalkMode::StopAtMissing) return Opened{};
      if (mode == WalkMode::Fail) return fail(Error::fromErrno("open " + path, err));
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(Error::fromErrno("mkdir " + path, errno));
      }
      next = UniqueFd(::openat(cur, name.c_str(), kDirFlags | O_NOFOLLOW));
      if (!next.valid()) return fail(Error::fromErrno("open " + path, errno));
    }
    if (throughLink) {
      if (!root) root = QV_TRY_WRAP(realPathOf(topFd.get(), top), "resolve sync dir");
      const std::string real = QV_TRY_WRAP(realPathOf(next.get(), path), "resolve path");
      if (!isWithin(real, *root)) return fail(traversalError(syncPath));
    }
    level = std::move(next);
    cur = level.get();
  }
  return Opened{level.valid() ? std::move(level) : std::move(topFd), std::move(path)};
}

}  // namespace

Result<SyncTarget> splitSyncTarget(const std::string& syncDir, const std::string& relPath) {
  std::string_view rest = relPath;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string cleaned = cleanPath(rest);
  SyncTarget target;
  target.localPath = syncDir.empty() ? cleaned : cleanPath(syncDir + "/" + cleaned);

  const std::string absSync =
      QV_TRY_WRAP(absolutePath(syncDir.empty() ? "." : syncDir), "resolve sync dir");
  const std::string absLocal = QV_TRY_WRAP(absolutePath(target.localPath), "resolve path");
  if (!isWithin(absLocal, absSync)) return fail(traversalError(relPath));

  // The same path relative to the sync directory ("//etc/passwd" cleans to
  // "/etc/passwd", which the join above put below the sync directory).
  std::string_view rel = cleaned;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (!rel.empty() && rel != ".") {
    const std::string dir = pathDir(rel);
    target.relDir = dir == "." ? "" : dir;
    target.name = pathBase(rel);
  }
  return target;
}

Result<SyncTarget> resolveSyncTarget(const std::string& syncDir, const std::string& relPath) {
  SyncTarget target = QV_TRY(splitSyncTarget(syncDir, relPath));
  // The lexical test passed; now the directories that exist must not lead
  // elsewhere through links.
  QV_TRY(walk(syncDir, target.relDir, WalkMode::StopAtMissing, relPath));
  return target;
}

Result<ContainedDir> ContainedDir::open(const std::string& syncDir, std::string_view relDir,
                                        Missing missing, std::string_view syncPath) {
  const WalkMode mode = missing == Missing::Create ? WalkMode::Create : WalkMode::Fail;
  Opened opened = QV_TRY(walk(syncDir, relDir, mode, syncPath));
  struct stat st;
  if (::fstat(opened.fd.get(), &st) != 0) {
    return fail(Error::fromErrno("stat " + opened.path, errno));
  }
  return ContainedDir(std::move(opened.fd), std::move(opened.path), syncDir, std::string(relDir),
                      st.st_dev, st.st_ino);
}

Result<ContainedDir> ContainedDir::duplicate() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("dup " + path_, errno));
  return ContainedDir(std::move(fd), path_, syncDir_, relDir_, dev_, ino_);
}

Result<> ContainedDir::checkInPlace(std::string_view syncPath) const {
  // One stat of the path, links followed: a link put in the directory's
  // place leads to another directory, inside or out, and fails here (a later
  // open judges where it leads). Not told apart: the directory moved out of
  // the sync directory and a link to it put in its place, which would take a
  // look at the kernel's name for the descriptor at every placement, about
  // three times the cost of the stat.
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      return fail(Error::fromErrno("stat " + path_, errno));
    }
  } else if (st.st_dev == dev_ && st.st_ino == ino_) {
    return {};
  }
  return fail(Error(fmt::format("directory of {} moved meanwhile", syncPath),
                    make_error_code(Errc::moved_meanwhile)));
}

}  // namespace quorvel
