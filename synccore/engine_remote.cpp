// The engine's reaction to a notification from the server.
#include <cerrno>

#include "base/json.h"
#include "synccore/diff.h"
#include "synccore/engine.h"
#include "synccore/logger.h"
#include "synccore/remote_path.h"
#include "synccore/syncpath.h"

namespace quorvel {

bool SyncEngine::folderReloadAllowed() {
  const auto now = options_.clock->steadyNow();
  std::lock_guard lock(reloadMu_);
  if (lastFolderReload_ && now - *lastFolderReload_ < kFolderReloadInterval) return false;
  lastFolderReload_ = now;
  return true;
}

std::optional<std::string> SyncEngine::eventSyncPath(const FileChangedEvent& event) {
  if (event.FolderID.empty() || folderResolver_.IsRootFolder(event.FolderID)) return event.Path;
  auto folder = folderResolver_.GetFolderByID(event.FolderID);
  if (!folder) {
    // A folder made elsewhere since the folders were loaded: without its
    // path the file would land in the wrong place. A flood of such events
    // must not become a flood of listings: past the first reload in a
    // while, the catch-up cycle (which lists everything once) takes them.
    if (!folderReloadAllowed()) {
      log::debug("notification for an unknown folder left for the catch-up sync",
                 {{"module", "sync"}, {"folder_id", event.FolderID}});
      requestCatchUp("notification for an unknown folder");
      return std::nullopt;
    }
    (void)folderResolver_.Load();
    folder = folderResolver_.GetFolderByID(event.FolderID);
  }
  if (!folder || folder->Path.empty()) return event.Path;
  std::string_view prefix = folder->Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::string_view p = event.Path;
  if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/') {
    return event.Path;
  }
  return fmt::format("{}/{}", prefix, p.starts_with('/') ? p.substr(1) : p);
}

void SyncEngine::onWSMessage(const WSMessage& msg) {
  if (msg.Type != "file_changed") return;
  FileChangedEvent event;
  if (!msg.Event.is_object() || !fromJson(msg.Event, event)) return;
  // Without the folders the event's folder cannot be placed; the catch-up
  // cycle that loads them lists the server anyway.
  if (!foldersKnown(event.Path)) return;

  const std::optional<std::string> eventPath = eventSyncPath(event);
  if (!eventPath) return;
  const std::string& path = *eventPath;
  if (auto ok = checkRemotePath(path); !ok) {
    logRefusedRemotePath(path, ok.error(), "notification");
    return;
  }
  std::shared_lock pipeline(pipelineMu_);
  log::info("remote change received",
            {{"module", "sync"}, {"path", path}, {"action", event.Action}});
  setStatus(StatusSyncing);

  const NodeState remote{.Hash = event.Hash, .Version = event.Version};
  if (event.Action == "create" || event.Action == "update") {
    if (!applyRemoteChange(path, remote)) return;  // error recorded, nothing saved
  } else if (event.Action == "delete") {
    applyRemoteDeletion(path);
  }
  (void)stateStore_.Save();
  setStatus(StatusIdle);
}

bool SyncEngine::applyRemoteChange(const std::string& path, const NodeState& remote) {
  stateStore_.SetRemoteState(path, remote);
  const auto synced = stateStore_.GetSyncedState(path);
  const auto local = stateStore_.GetLocalState(path);
  // The server holds what was last synced (our own upload coming back): any
  // difference on disk is a local edit on its way up, nothing to fetch.
  if (synced && synced->Hash == remote.Hash) return true;

  // The recorded local state lags the disk by the watcher's quiet period, so
  // the disk decides: a file made or edited here just now must not be taken
  // for an unchanged one.
  std::optional<std::string> onDisk;
  if (auto localPath = safeSyncPath(path)) {
    if (auto hash = hashFile(*localPath)) onDisk = *hash;
  }
  // The server tells every channel of the user, this daemon's own included:
  // when the file here already holds the notified content (our own upload,
  // or the same edit made on both sides) there is nothing to fetch.
  if (onDisk && *onDisk == remote.Hash) {
    stateStore_.MarkSynced(path, remote);
    return true;
  }
  // Our own upload coming back after the user deleted or moved the file
  // away: that content was last seen here, so the local deletion on its way
  // decides; fetching it would bring back a file the user just removed.
  if (!onDisk && local && local->Hash == remote.Hash) return true;
  const bool conflict =
      onDisk ? !synced || *onDisk != synced->Hash
             : local && synced && local->Hash != synced->Hash && local->Hash != remote.Hash;
  if (conflict) {
    NodeState mine = local ? *local : NodeState{};
    if (onDisk && mine.Hash != *onDisk) mine = NodeState{.Hash = *onDisk};
    log::printf("Conflict detected for {} (remote changed while local edited)", path);
    DiffEntry entry{.Action = DiffConflict,
                    .Path = path,
                    .LocalHash = mine.Hash,
                    .RemoteHash = remote.Hash,
                    .Version = remote.Version};
    auto r = withRetry(
        options_.maxRetries, [&] { return handleConflict(entry); }, *options_.clock);
    // Refused: the copy is saved; the catch-up cycle takes it from here.
    if (!r && remoteChangedMeanwhile(path, r.error())) return true;
    if (!r) {
      log::printf("Conflict handling error: {}", r.error());
      setError(r.error());
      return false;
    }
    stateStore_.MarkSynced(path, withRecordedVersion(path, mine));
    return true;
  }

  // A directory replaced by a file elsewhere: the deletions of its files
  // have left it empty here.
  clearEmptyDirectoryAt(path);
  DiffEntry entry{
      .Action = DiffDownload, .Path = path, .RemoteHash = remote.Hash, .Version = remote.Version};
  // A retry must not bring back content that a later notification or a
  // local upload has replaced on the server meanwhile.
  bool superseded = false;
  auto r = withRetry(
      options_.maxRetries,
      [&]() -> Result<> {
        if (auto now = stateStore_.GetRemoteState(path); !now || now->Hash != remote.Hash) {
          superseded = true;
          return {};
        }
        return downloadFile(entry);
      },
      *options_.clock);
  if (!r) {
    log::printf("Download error: {}", r.error());
    setError(r.error());
    return false;
  }
  if (!superseded) stateStore_.MarkSynced(path, remote);
  return true;
}

void SyncEngine::applyRemoteDeletion(const std::string& path) {
  const auto local = stateStore_.GetLocalState(path);
  const auto synced = stateStore_.GetSyncedState(path);
  if (local && synced && local->Hash != synced->Hash) {
    reuploadDeletedFile(path, *local);
    return;
  }
  if (deleteLocalFile(DiffEntry{.Action = DiffDeleteLocal, .Path = path})) {
    noteVacated(path);
  } else {
    // The removal refuses a file whose content was edited since the last
    // sync (an edit the state has not seen yet): the edit wins, as above.
    if (auto localPath = safeSyncPath(path)) {
      if (auto hash = hashFile(*localPath)) {
        reuploadDeletedFile(path, NodeState{.Hash = *hash});
        return;
      }
    }
  }
  stateStore_.DeleteFromAllTrees(path);
  // A file notified at the directory above, which could not be placed while
  // this file was in the way (the notifications of a directory replaced by
  // a file can come file first): the catch-up cycle places it.
  const std::string parent = pathDir(path);
  if (auto blocked = stateStore_.GetRemoteState(parent)) {
    const auto synced = stateStore_.GetSyncedState(parent);
    if (!synced || synced->Hash != blocked->Hash) requestCatchUp("a directory gave way to a file");
  }
}

void SyncEngine::reuploadDeletedFile(const std::string& path, const NodeState& local) {
  log::printf("Conflict: remote deleted but local edited {}", path);
  DiffEntry entry{.Action = DiffUpload, .Path = path, .LocalHash = local.Hash};
  if (auto folderID = folderResolver_.Resolve(path)) {
    entry.RemoteFile = FileInfo{.FolderID = *folderID};
  }
  auto r = withRetry(
      options_.maxRetries, [&] { return uploadFile(entry); }, *options_.clock);
  if (!r) {
    if (!remoteChangedMeanwhile(path, r.error())) {
      log::printf("Upload error for conflict resolution {}: {}", path, r.error());
    }
    return;
  }
  stateStore_.MarkSynced(path, withRecordedVersion(path, local));
}

}  // namespace quorvel
