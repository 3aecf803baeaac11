/*
 * Carries out planned differences between the local and the remote side and tells the caller how
 * each one ended. An entry is dispatched by its action, and its end is sorted into done, failed,
 * or changed on the server meanwhile. Two records are shared between calls, each under its own
 * mutex: directories that deletions vacated, which are later removed if empty, and files placed on
 * disk, which the caller collects. Progress goes to an optional meter, counted in entries and
 * bytes.
 */
#include "synccore/engine/executor.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/syncpath.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/empty_dirs.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Bounded: forgetting a vacated directory only means that it stays in the
// way of a file until the user removes it.
constexpr size_t kMaxVacatedDirs = 4096;

}  // namespace

Executor::Executor(ExecutorParts parts)
    : api_(parts.api),
      resolver_(parts.resolver),
      store_(parts.store),
      syncDir_(std::move(parts.syncDir)),
      clock_(parts.clock),
      stop_(parts.stop),
      meter_(parts.meter),
      hashes_(parts.hashes),
      versions_(parts.versions) {
  initKeepers();
}

// Upload and conflict pass on their handler's number; the other actions have none, so success
// becomes 0 and only an error is passed through. An action without a case does nothing and also
// yields 0.
Result<int64_t> Executor::run(const DiffEntry& diff) {
  const auto none = [](Result<> r) -> Result<int64_t> {
    QV_TRY(std::move(r));
    return 0;
  };
  switch (diff.Action) {
    case DiffUpload:
      return uploadFile(diff);
    case DiffDownload:
      return none(downloadFile(diff));
    case DiffConflict:
      return handleConflict(diff);
    case DiffDeleteLocal:
      return none(deleteLocalFile(diff));
    case DiffDeleteRemote:
      return none(deleteRemoteFile(diff));
    case DiffKeepRemote:
      return none(keepServerVersion(diff));
  }
  return 0;
}

// Conflicts and remote deletions bypass run because they need out.caller, and a conflict also the
// copyKept flag. Errors end in the outcome, not in the return value: false only says that the
// entry was not done.
bool Executor::runLogged(const DiffEntry& diff, PlanOutcome& out) {
  // A conflict that fails after keeping the server's version says so: the
  // owner records that much, and a retry only uploads.
  bool copyKept = false;
  Result<int64_t> r = 0;
  if (diff.Action == DiffConflict) {
    r = handleConflict(diff, &copyKept, out.caller);
  } else if (diff.Action == DiffDeleteRemote) {
    if (auto deleted = deleteRemoteFile(diff, out.caller); !deleted)
      r = fail(std::move(deleted).error());
  } else {
    r = run(diff);
  }
  if (!r) {
    // A server that moved on is no failure of this entry, so it is logged as information and
    // reported apart from errors.
    if (r.error().is(Errc::remote_changed)) {
      log::info("remote changed meanwhile", {{"module", "sync"}, {"path", diff.Path}});
      out.remoteChanged(diff, copyKept);
    } else {
      if (out.logFailures) log::printf("Error syncing {}: {}", diff.Path, r.error());
      // The error is moved away here, so the log line above has to come first.
      out.failed(diff, std::move(r).error(), copyKept);
    }
    return false;
  }
  out.done(diff, *r);
  return true;
}

std::optional<int64_t> Executor::announcedSize(const DiffEntry& diff) {
  // A record made from a notification knows no size (0): the answer's own
  // length bounds the body then.
  if (diff.RemoteFile && diff.RemoteFile->Size > 0) return diff.RemoteFile->Size;
  return std::nullopt;
}

int64_t Executor::bytesOf(const DiffEntry& diff) const {
  switch (diff.Action) {
    case DiffUpload: {
      // A negative LocalSize means that the size is not known; the file is then asked, and a
      // missing one counts as 0.
      if (diff.LocalSize >= 0) return diff.LocalSize;
      // For the progress count only: the lexical path does, unverified.
      struct stat st;
      auto local = splitSyncTarget(syncDir_, diff.Path);
      return local && ::stat(local->localPath.c_str(), &st) == 0 ? st.st_size : 0;
    }
    case DiffDownload:
    case DiffConflict:
    case DiffKeepRemote:
      return diff.RemoteFile ? diff.RemoteFile->Size : 0;
    case DiffDeleteLocal:
    case DiffDeleteRemote:
      break;
  }
  return 0;
}

// Deletions count as entries without bytes: a 300-byte download and one deletion report 2 and 300.
void Executor::ended(std::span<const DiffEntry> diffs) {
  if (!meter_) return;
  int64_t bytes = 0;
  for (const DiffEntry& d : diffs) bytes += bytesOf(d);
  meter_->done(static_cast<int64_t>(diffs.size()), bytes);
}

void Executor::ended(std::span<DiffEntry* const> diffs) {
  if (!meter_) return;
  int64_t bytes = 0;
  for (const DiffEntry* d : diffs) bytes += bytesOf(*d);
  meter_->done(static_cast<int64_t>(diffs.size()), bytes);
}

// Unlike the lexical split used for the progress count, this resolution can refuse a path, so it
// comes before any directory is removed.
Result<std::string> Executor::safeSyncPath(const std::string& relPath) const {
  SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, relPath));
  return std::move(target.localPath);
}

Result<std::string> Executor::folderIDFor(const DiffEntry& diff) {
  if (diff.RemoteFile && !diff.RemoteFile->FolderID.empty()) return diff.RemoteFile->FolderID;
  return resolver_.Resolve(diff.Path);
}

// The synced state wins over the file record; with neither, the list is empty. It never holds more
// than one hash.
std::vector<std::string> Executor::lastSyncedHashes(const std::string& path) const {
  if (auto synced = store_.GetSyncedState(path)) return {synced->Hash};
  if (auto record = store_.GetFileState(path)) return {record->Hash};
  return {};
}

// Every directory above the deleted path is noted, except the root: /a/b/c.txt adds /a/b and /a.
// The bound is checked before adding, so the set may pass it by one path's depth until the next
// call clears it.
void Executor::noteVacated(const std::string& deletedPath) {
  std::lock_guard lock(vacatedMu_);
  if (vacatedDirs_.size() > kMaxVacatedDirs) vacatedDirs_.clear();
  for (std::string dir = pathDir(deletedPath); dir.size() > 1; dir = pathDir(dir)) {
    vacatedDirs_.insert(dir);
  }
}

void Executor::clearEmptyDirectoryAt(const std::string& path) {
  {
    std::lock_guard lock(vacatedMu_);
    // Only a directory noted as vacated may go; an empty one that the user made stays in place.
    if (!vacatedDirs_.contains(path)) return;
  }
  auto localPath = safeSyncPath(path);
  if (!localPath || !removeEmptyDirectoryTree(*localPath)) return;
  log::info("empty directory removed for a file", {{"module", "sync"}, {"path", path}});
  // The lock is not held during the disk work, and the entry goes only after the removal
  // succeeded, so a failed attempt can be repeated.
  std::lock_guard lock(vacatedMu_);
  vacatedDirs_.erase(path);
}

void Executor::removeEmptiedDirectories() {
  // A directory that still holds a file now is not this executor's to
  // remove; deletions to come note it again.
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(vacatedMu_);
    dirs.assign(vacatedDirs_.begin(), vacatedDirs_.end());
    vacatedDirs_.clear();
  }
  // Deepest first: a directory emptied below empties the one above.
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A parent's path is shorter than its child's, so sorting by length puts /a/b before /a. One
  // that cannot be removed is skipped without stopping the rest.
  for (const std::string& dir : dirs) {
    auto localPath = safeSyncPath(dir);
    if (!localPath || !removeEmptyDirectoryTree(*localPath)) continue;
    log::info("emptied directory removed", {{"module", "sync"}, {"path", dir}});
  }
}

void Executor::notePlaced(const std::string& path, const std::optional<FileStamp>& stamp,
                          const std::string& hash) {
  // Without a stamp there is nothing to tell the placed file's state by, so no record is kept.
  if (!stamp) return;
  std::lock_guard lock(placedMu_);
  placed_.push_back({.path = path, .stamp = *stamp, .hash = HashText(hash)});
}

std::deque<PlacedFile> Executor::takePlaced() {
  std::lock_guard lock(placedMu_);
  // Swapping in an empty queue under the lock hands out each record once; files placed later wait
  // for the next call.
  return std::exchange(placed_, {});
}

}  // namespace quorvel
