/*
 * Removes a tree of empty directories from the bottom up: each level lists itself, recurses into
 * its subdirectories through descriptors that refuse links, and removes each one once it is empty.
 */
#include "synccore/local/empty_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace quorvel {

namespace {

// Bounds the recursion and the descriptors it holds open; a deeper tree is kept.
constexpr int kMaxDepth = 64;

// Removes the empty directories below the open directory dirFd; true when
// it holds nothing afterwards.
bool emptyBelow(int dirFd, int depth) {
  if (depth > kMaxDepth) return false;
  // closedir will close the descriptor given to fdopendir, while dirFd is still needed afterwards,
  // so the listing works on a duplicate.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  std::vector<std::string> subdirs;
  bool onlyDirs = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      onlyDirs = false;
      break;
    }
    subdirs.emplace_back(name);
  }
  ::closedir(dir);
  if (!onlyDirs) return false;
  for (const std::string& name : subdirs) {
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid() || !emptyBelow(sub.get(), depth + 1)) return false;
    // The system refuses to remove a directory that is not empty, so a file created since the
    // listing survives.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return true;
}

}  // namespace

bool removeEmptyDirectoryTree(const std::string& absPath) {
  UniqueFd dir(::open(absPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !emptyBelow(dir.get(), 0)) return false;
  return ::rmdir(absPath.c_str()) == 0;
}

}  // namespace quorvel
