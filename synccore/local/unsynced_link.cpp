/*
 * Tells whether a symbolic link leads to a regular file, or else which reason keeps it out of
 * sync, and logs a reason once per path. The path look-up first makes sure it has a link, then
 * shares the descriptor look-up.
 */
#include "synccore/local/unsynced_link.h"

#include <fcntl.h>

#include <cerrno>

#include "synccore/local/warned_paths.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

WarnedPaths& warned() {
  static WarnedPaths paths;
  return paths;
}

std::optional<std::string_view> reasonFor(int statResult, int err, const struct stat& target) {
  if (statResult != 0) return err == ENOENT ? kLinkToNothing : kLinkUnfollowable;
  if (S_ISDIR(target.st_mode)) return kLinkToDirectory;
  if (!S_ISREG(target.st_mode)) return kLinkToSpecialFile;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> unsyncedLinkReason(int dirFd, const std::string& name,
                                                   struct stat& target) {
  // With no flags the call follows the link, so target describes what it leads to; a loop fails
  // with ELOOP, which reasonFor reports as kLinkUnfollowable.
  const int r = ::fstatat(dirFd, name.c_str(), &target, 0);
  return reasonFor(r, errno, target);
}

std::optional<std::string_view> unsyncedLinkAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return unsyncedLinkReason(AT_FDCWD, path, st);
}

void warnUnsyncedLink(const std::string& localPath, std::string_view syncPath,
                      std::string_view reason) {
  if (!warned().firstTime(localPath)) return;
  log::warn(reason, {{"module", "sync"}, {"path", syncPath}});
}

}  // namespace quorvel
