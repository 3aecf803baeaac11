// The engine's reaction to one settled local path, reported by the watcher.
#include <sys/stat.h>

#include <cerrno>

#include "synccore/diff.h"
#include "synccore/engine.h"
#include "synccore/logger.h"
#include "synccore/timefmt.h"

namespace quorvel {

namespace {

// The sync path of absPath below syncDir, or nothing when it lies elsewhere.
std::optional<std::string> syncPathOf(const std::string& syncDir, const std::string& absPath) {
  std::string_view root = syncDir;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (absPath.size() <= root.size() || absPath.compare(0, root.size(), root) != 0 ||
      absPath[root.size()] != '/') {
    return std::nullopt;
  }
  return absPath.substr(root.size());
}

}  // namespace

void SyncEngine::onLocalChange(const std::string& absPath) {
  const auto path = syncPathOf(syncDir_, absPath);
  if (!path || shouldIgnoreFile(lastPathElement(absPath))) return;
  // A catch-up cycle owns the whole tree while it runs.
  std::shared_lock pipeline(pipelineMu_);
  if (!foldersKnown(*path)) return;

  struct stat st;
  if (::stat(absPath.c_str(), &st) != 0) {
    // ENOTDIR: a directory above the path was replaced by a file, so the
    // path is gone as surely as with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) handleLocalDeletion(*path);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // A synced file replaced by a directory: the file is gone.
    if (stateStore_.GetFileState(*path)) handleLocalDeletion(*path);
    return;
  }
  handleLocalEdit(*path, absPath, st);
}

void SyncEngine::handleLocalDeletion(const std::string& path) {
  log::printf("Local delete detected: {}", path);
  const auto record = stateStore_.GetFileState(path);
  if (!record) {
    // A directory deleted or moved away takes its synced files with it, and
    // the watcher reports only the directory. A cycle finds them all at once
    // (and the mass-deletion guard counts them).
    if (stateStore_.HasSyncedFilesBelow(path)) requestCatchUp("directory removed: " + path);
    // An upload whose answer never came may have reached the server: the
    // cycle finds out from the listing and carries the deletion if it did.
    if (stateStore_.HasUnconfirmedUpload(path)) {
      requestCatchUp("removed before its upload was answered: " + path);
    }
    return;
  }
  setStatus(StatusSyncing);

  const auto synced = stateStore_.GetSyncedState(path);
  const auto remote = stateStore_.GetRemoteState(path);
  if (synced && remote && synced->Hash != remote->Hash) {
    // The server changed the file after the last sync: its version wins.
    log::printf("Conflict: local deleted but remote edited {}", path);
    DiffEntry entry{.Action = DiffDownload,
                    .Path = path,
                    .RemoteHash = remote->Hash,
                    .Version = remote->Version};
    auto r = withRetry(
        options_.maxRetries, [&] { return downloadFile(entry); }, *options_.clock);
    if (!r) {
      log::printf("Download error for conflict resolution {}: {}", path, r.error());
    } else {
      stateStore_.MarkSynced(path, *remote);
    }
  } else {
    // The version this side saw is the only one the delete may remove.
    const std::string seen = remote ? remote->Hash : synced ? synced->Hash : record->Hash;
    Result<> r = [&]() -> Result<> {
      const std::string folderID = QV_TRY(folderResolver_.Resolve(path));
      const std::string deletePath = folderResolver_.StripFolderPrefix(path, folderID);
      return withRetry(
          options_.maxRetries, [&] { return apiClient_->DeleteFile(deletePath, folderID, seen); },
          *options_.clock);
    }();
    if (!r) {
      // The synced record stays and only the local observation goes, so the
      // next cycle sees "deleted here, unchanged there" and deletes on the
      // server; forgetting the path would bring the file back as new.
      stateStore_.DeleteLocalState(path);
      (void)stateStore_.Save();
      if (remoteChangedMeanwhile(path, r.error())) {
        setStatus(StatusIdle);
      } else {
        log::printf("Remote delete failed for {}: {}", path, r.error());
        setError(r.error());
      }
      return;
    }
    log::printf("Remote deleted: {}", path);
    stateStore_.DeleteFromAllTrees(path);
  }
  (void)stateStore_.Save();
  setStatus(StatusIdle);
}

void SyncEngine::handleLocalEdit(const std::string& path, const std::string& absPath,
                                 const struct stat& st) {
  auto hash = hashFile(absPath);
  if (!hash) return;
  const NodeState local{
      .Hash = *hash,
      .Size = st.st_size,
      .Version = 0,
      .Mtime = formatRfc3339(std::chrono::system_clock::from_time_t(st.st_mtime)),
  };
  stateStore_.SetLocalState(path, local);

  if (auto synced = stateStore_.GetSyncedState(path); synced && synced->Hash == local.Hash) return;
  if (auto record = stateStore_.GetFileState(path); record && record->Hash == local.Hash) return;

  log::printf("Local change detected: {}", path);
  const auto remote = stateStore_.GetRemoteState(path);
  const auto synced = stateStore_.GetSyncedState(path);
  setStatus(StatusSyncing);

  // The server changed the file since the last sync, or holds a file here
  // that was never synced (made on another side at the same time): both
  // versions are kept.
  const bool conflict =
      remote && local.Hash != remote->Hash && (!synced || remote->Hash != synced->Hash);
  if (conflict) {
    log::printf("Conflict detected for {} (local and remote both changed)", path);
    DiffEntry entry{.Action = DiffConflict,
                    .Path = path,
                    .LocalHash = local.Hash,
                    .RemoteHash = remote->Hash,
                    .Version = remote->Version};
    auto r = withRetry(
        options_.maxRetries, [&] { return handleConflict(entry); }, *options_.clock);
    if (!r) {
      if (remoteChangedMeanwhile(path, r.error())) {
        setStatus(StatusIdle);
        return;
      }
      log::printf("Conflict handling error for {}: {}", path, r.error());
      setError(r.error());
      return;
    }
  } else {
    DiffEntry entry{.Action = DiffUpload, .Path = path, .LocalHash = local.Hash};
    if (remote) {
      entry.RemoteHash = remote->Hash;
      entry.Version = remote->Version;
    }
    auto folderID = folderResolver_.Resolve(path);
    if (!folderID) {
      log::printf("Could not resolve folder for {}: {}", path, folderID.error());
      setError(folderID.error());
      return;
    }
    entry.RemoteFile = FileInfo{.FolderID = *folderID};
    auto r = withRetry(
        options_.maxRetries, [&] { return uploadFile(entry); }, *options_.clock);
    if (!r) {
      if (remoteChangedMeanwhile(path, r.error())) {
        setStatus(StatusIdle);
        return;
      }
      log::printf("Upload error for {}: {}", path, r.error());
      setError(r.error());
      return;
    }
  }
  stateStore_.MarkSynced(path, withRecordedVersion(path, local));
  (void)stateStore_.Save();
  setStatus(StatusIdle);
}

NodeState SyncEngine::withRecordedVersion(const std::string& path, NodeState node) const {
  // The transfer wrote the server's version into the per-path record; the
  // trees must carry it too, or the next upload would announce a stale base.
  if (auto record = stateStore_.GetFileState(path); record && record->Hash == node.Hash) {
    node.Version = record->Version;
  }
  return node;
}

}  // namespace quorvel
