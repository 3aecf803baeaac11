// Conflicts (both sides changed, or one deleted while the other changed) and
// deletions carried from one side to the other.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fileutil.h"
#include "base/syncpath.h"
#include "synccore/engine/conflict.h"
#include "synccore/engine/executor.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/diff.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Numbered names tried when the conflict name is taken by other content.
constexpr int kMaxConflictNames = 100;

}  // namespace

Result<int64_t> Executor::handleConflict(const DiffEntry& diff, bool* copyKept, Caller caller) {
  // The live handling has logged this conflict in its own words.
  const bool warn = caller == Caller::Cycle;
  if (diff.RemoteHash.empty()) {
    if (warn) {
      log::warn("conflict: remote deleted, uploading local",
                {{"module", "sync"}, {"path", diff.Path}});
    }
    return uploadFile(diff);
  }
  const std::string localPath = QV_TRY(safeSyncPath(diff.Path));
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (warn) {
      log::warn("conflict: local deleted, downloading remote",
                {{"module", "sync"}, {"path", diff.Path}});
    }
    QV_TRY(downloadFile(diff));
    return 0;
  }

  // Both changed: the server's version goes next to the local file, which
  // stays where it is and then goes to the server. A copy of that version
  // made before (by a process stopped before its upload was recorded)
  // serves: one conflict makes one copy.
  if (const auto kept = QV_TRY(findServerCopy(diff, "remote"))) {
    log::info("conflict copy kept before",
              {{"module", "sync"}, {"path", diff.Path}, {"copy", pathBase(*kept)}});
  } else {
    const std::string copy = QV_TRY(saveServerCopy(diff, "remote", clock_.now()));
    log::printf("Conflict: {} (remote version saved as {})", diff.Path, pathBase(copy));
    log::warn("conflict: both sides changed; the server's version is kept as a copy",
              {{"module", "sync"}, {"path", diff.Path}, {"copy", pathBase(copy)}});
  }
  if (copyKept) *copyKept = true;
  return uploadFile(diff);
}

Result<std::optional<std::string>> Executor::findServerCopy(const DiffEntry& diff,
                                                            const std::string& label) const {
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, diff.Path));
  auto dir = ContainedDir::open(syncDir_, target.relDir, ContainedDir::Missing::Fail, diff.Path);
  if (!dir) {
    if (dir.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
    return fail(std::move(dir).error());
  }
  std::vector<std::string> names;
  {
    const int listFd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
      const int err = errno;
      if (listFd >= 0) ::close(listFd);
      return fail(Error::fromErrno("list " + dir->path(), err));
    }
    while (const dirent* e = ::readdir(list)) {
      if (isConflictCopyName(diff.Path, label, e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(list);
  }
  for (const std::string& name : names) {
    const std::string copy = joinPath(pathDir(diff.Path), name);
    struct stat st;
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (diff.RemoteFile && diff.RemoteFile->Size > 0 && st.st_size != diff.RemoteFile->Size)) {
      continue;
    }
    std::optional<std::string> hash;
    if (hashes_) hash = hashes_->Lookup(copy, stampOf(st));
    if (!hash) {
      FileHasher hasher;
      auto read = hasher.hashAt(dir->fd(), name, dir->path());
      if (!read) continue;  // gone or unreadable meanwhile: not a copy to rely on
      hash = std::move(*read);
    }
    if (*hash == diff.RemoteHash) return copy;
  }
  return std::nullopt;
}

Result<std::string> Executor::saveServerCopy(const DiffEntry& diff, const std::string& label,
                                             std::chrono::system_clock::time_point t) {
  const std::string first = conflictPathAt(diff.Path, label, t);
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, first));
  StagedFile staged = QV_TRY(stageContent(
      syncDir_, target.relDir, diff.RemoteHash, first, [&](const http::BodySink& sink) -> Result<> {
        QV_TRY(api_.Download(diff.RemoteHash, sink, announcedSize(diff)));
        return {};
      }));
  // The copy never replaces a file that holds something else: a taken name
  // (another copy from the same millisecond, or a file of the user's) moves
  // it to a numbered name.
  for (int n = 1; n <= kMaxConflictNames; ++n) {
    const std::string copy = n == 1 ? first : conflictPathAt(diff.Path, label, t, n);
    const StagedFile::Placed placed = QV_TRY(staged.placeNew(pathBase(copy), diff.RemoteHash));
    if (placed != StagedFile::Placed::Occupied) return copy;
  }
  return fail(errorf("no free conflict name for {}", diff.Path));
}

Result<> Executor::keepServerVersion(const DiffEntry& diff) {
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, diff.Path));
  StagedFile staged = QV_TRY(stageDownload(diff, target));
  // This device's version goes aside under a name no file holds; it is a
  // new local file to the next comparison, which sends it to the server.
  struct stat st;
  if (::lstat(target.localPath.c_str(), &st) == 0) {
    const auto t = clock_.now();
    std::string copy;
    for (int n = 1; n <= kMaxConflictNames && copy.empty(); ++n) {
      const std::string candidate = conflictPathAt(diff.Path, "local", t, n);
      const std::string candidatePath = QV_TRY(safeSyncPath(candidate));
      if (::renameat2(AT_FDCWD, target.localPath.c_str(), AT_FDCWD, candidatePath.c_str(),
                      RENAME_NOREPLACE) == 0) {
        copy = candidate;
      } else if (errno != EEXIST) {
        return fail(Error::fromErrno(fmt::format("move {} aside", diff.Path), errno));
      }
    }
    if (copy.empty()) return fail(errorf("no free conflict name for {}", diff.Path));
    log::printf("Conflict: {} (local version saved as {})", diff.Path, pathBase(copy));
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno("stat " + target.localPath, errno));
  }
  QV_TRY(staged.replace(target.name, lastSyncedHashes(diff.Path), diff.Path,
                        StagedFile::DirFlush::Now, keeperFor(VersionReason::Conflict)));
  notePlaced(diff.Path, staged.placedStamp(), diff.RemoteHash);
  log::info("file downloaded",
            {{"module", "sync"}, {"path", diff.Path}, {"hash", diff.RemoteHash}});
  return {};
}

Result<> Executor::deleteLocalFile(const DiffEntry& diff) {
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, diff.Path));
  auto removed = [&]() -> Result<> {
    auto dir = ContainedDir::open(syncDir_, target.relDir, ContainedDir::Missing::Fail, diff.Path);
    if (!dir) {
      if (dir.error().is(std::errc::no_such_file_or_directory)) return {};  // already gone
      return fail(std::move(dir).error());
    }
    const std::string path = joinPath(dir->path(), target.name);
    struct stat st;
    if (::fstatat(dir->fd(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fail(Error::fromErrno("stat " + path, errno));
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      flags = AT_REMOVEDIR;  // only an empty directory goes
    } else {
      QV_TRY(checkUnchanged(*dir, target.name, lastSyncedHashes(diff.Path), diff.Path));
    }
    // The name as it stands now: a directory the user moved meanwhile holds
    // the file elsewhere, where it is no longer this deletion's.
    QV_TRY(dir->checkInPlace(diff.Path));
    if (flags == 0) keepDeleted(*dir, target.name, diff);
    if (::unlinkat(dir->fd(), target.name.c_str(), flags) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + path, errno));
    }
    ::fsync(dir->fd());
    return {};
  }();
  QV_TRY(removed);
  noteVacated(diff.Path);
  log::info("file deleted locally", {{"module", "sync"}, {"path", diff.Path}});
  return {};
}

Result<> Executor::deleteRemoteFile(const DiffEntry& diff, Caller caller) {
  const std::string folderID = QV_TRY_WRAP(folderIDFor(diff), "resolve folder for {}", diff.Path);
  const std::string deletePath = resolver_.StripFolderPrefix(diff.Path, folderID);
  // Only the version this side saw may go; a newer one is refused.
  std::optional<std::string> seen;
  if (diff.RemoteFile && !diff.RemoteFile->Hash.empty()) {
    seen = diff.RemoteFile->Hash;
  } else if (!diff.RemoteHash.empty()) {
    seen = diff.RemoteHash;
  } else if (auto hashes = lastSyncedHashes(diff.Path); !hashes.empty()) {
    seen = hashes.front();
  }
  auto deleted = api_.DeleteFile(deletePath, folderID, seen);
  // The live handling logs the deletion, and its failure, in its own words.
  if (caller == Caller::Live) return deleted;
  QV_TRY_WRAP(std::move(deleted), "remote delete {}", diff.Path);
  log::printf("Deleted remote: {}", diff.Path);
  return {};
}

}  // namespace quorvel
