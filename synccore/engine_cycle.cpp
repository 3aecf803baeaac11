// The full sync cycle run once at engine start, and the Merkle-assisted
// listing of one server folder that it uses.
#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "base/fileutil.h"
#include "synccore/deletion_guard.h"
#include "synccore/diff.h"
#include "synccore/empty_dirs.h"
#include "synccore/engine.h"
#include "synccore/logger.h"
#include "synccore/merkle.h"
#include "synccore/remote_path.h"
#include "synccore/syncpath.h"

namespace quorvel {

namespace {

Result<FolderTree> listFolder(APIClient& api, const std::string& folderID) {
  return api.GetFolderTree(folderID);
}

// merkleSyncFolder with the content hashes the cycle already has: the local
// tree is still walked anew for every folder (directories may have been
// created since the last build), but no file in `known` is read again.
// Gives the folder tree that the listing comes from.
Result<FolderTree> merkleListFolder(SyncEngine& engine, const std::string& folderID,
                                    const LocalFileHashes* known) {
  APIClient& api = engine.apiClient();
  const MerkleNode remoteRoot = QV_TRY_WRAP(api.GetMerkleTree(folderID), "get remote merkle tree");
  const LocalMerkleNode localRoot =
      QV_TRY_WRAP(BuildLocalMerkleTree(engine.syncDir(), known), "build local merkle tree");

  if (localRoot.MerkleHash == remoteRoot.MerkleHash) {
    log::printf("Merkle root hash match for folder {} \u2014 no changes detected", folderID);
    return listFolder(api, folderID);
  }

  const std::vector<std::string> changed = CollectChangedPaths(localRoot, remoteRoot);
  log::printf("Merkle diff: {} folders changed out of tree for {}", changed.size(), folderID);

  const std::map<std::string, std::string> cached = engine.stateStore().GetFolderMerkleHashes();
  auto diff = api.MerkleDiff(folderID, cached);
  if (!diff) {
    log::printf("Merkle diff API failed, falling back: {}", diff.error());
    return listFolder(api, folderID);
  }
  log::printf("Merkle diff returned {} changed folders, {} files to sync",
              diff->ChangedFolders.size(), diff->Files.size());
  SyncEngine::cacheMerkleHashes(engine.stateStore(), remoteRoot);
  // The diff only tells what changed; the cycle compares complete listings.
  return listFolder(api, folderID);
}

NodeStateMap localFilesToNodeStates(const LocalFileHashes& files) {
  NodeStateMap out;
  for (const auto& [path, hash] : files) out.emplace_hint(out.end(), path, NodeState{.Hash = hash});
  return out;
}

NodeStateMap remoteFilesToNodeStates(const std::vector<FileInfo>& files) {
  NodeStateMap out;
  for (const FileInfo& f : files) {
    out[f.Path] =
        NodeState{.Hash = f.Hash, .Size = f.Size, .Version = f.Version, .Mtime = f.UpdatedAt};
  }
  return out;
}

// Paths the scan could not look at: unreadable files, and everything below
// a directory it could not list ("/" when the sync directory itself was
// unreadable). Such a path is absent from the scan without being deleted.
class Unreadable {
 public:
  explicit Unreadable(const std::vector<std::string>& skipped)
      : skipped_(skipped.begin(), skipped.end()) {}

  bool covers(std::string_view path) const {
    if (skipped_.empty()) return false;
    if (skipped_.contains("/")) return true;
    // The path itself, then each of its directories.
    for (size_t end = path.size(); end > 0 && end != std::string_view::npos;
         end = path.rfind('/', end - 1)) {
      if (skipped_.contains(std::string(path.substr(0, end)))) return true;
    }
    return false;
  }

  // Leaves the covered paths out of a view, so that the comparison neither
  // takes them as deleted locally nor overwrites what could not be read.
  void removeFrom(NodeStateMap& view) const {
    if (skipped_.empty()) return;
    std::erase_if(view, [&](const auto& entry) { return covers(entry.first); });
  }

 private:
  std::set<std::string, std::less<>> skipped_;
};

// Uploads whose answer never came (lost on the way back, or the process
// killed first) but which the listing shows on the server with the content
// sent are synced: otherwise the file, removed here since, would look new on
// the server and come back, and an edit made since would look like a
// conflict. An upload that did not land is simply forgotten.
void adoptLandedUploads(StateStore& store, const NodeStateMap& remoteView,
                        NodeStateMap& syncedView) {
  for (const auto& [path, hash] : store.TakeUnconfirmedUploads()) {
    const auto remote = remoteView.find(path);
    if (remote == remoteView.end() || remote->second.Hash != hash) continue;
    const auto synced = syncedView.find(path);
    if (synced != syncedView.end() && synced->second.Hash == hash) continue;
    log::printf("Upload of {} reached the server unanswered; recording it as synced", path);
    store.MarkSynced(path, remote->second);
    syncedView.insert_or_assign(path, remote->second);
  }
}

}  // namespace

Result<> SyncEngine::initialSync() {
  const auto started = options_.clock->steadyNow();
  log::info("sync cycle started", {{"module", "sync"}});
  stateStore_.EnsureThreeTrees();

  // Every file is read once per cycle: the scan comes first and the Merkle
  // builds of all folders take their content hashes from it.
  const LocalScan scan = scanLocalTree(syncDir_);

  std::vector<FileInfo> remoteFiles;
  std::vector<std::pair<FolderTree, bool>> listings;  // tree, whether the root folder's
  for (const std::string& folderID : folderIDs_) {
    auto listed = merkleListFolder(*this, folderID, &scan.Files);
    if (!listed) {
      log::printf("Merkle sync unavailable for {}, falling back to full sync: {}", folderID,
                  listed.error());
      listed = QV_TRY_WRAP(apiClient_->GetFolderTree(folderID), "get folder tree {}", folderID);
    }
    // The folders are learnt from the very tree the files were listed from:
    // a subfolder the resolver did not know would give its files paths
    // outside it, and their real paths would look gone from the server.
    folderResolver_.Index(*listed);
    std::vector<FileInfo> files = collectFiles(*listed);
    remoteFiles.insert(remoteFiles.end(), std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
    listings.emplace_back(std::move(*listed), folderResolver_.IsRootFolder(folderID));
  }
  normalizeRemoteFilePaths(remoteFiles);
  {
    // The directories come after the whole listing, which tells where a
    // file has taken the place of a folder.
    std::set<std::string> filePaths;
    for (const FileInfo& f : remoteFiles) filePaths.insert(f.Path);
    for (const auto& entry : scan.Files) filePaths.insert(entry.first);
    for (const auto& [tree, isRoot] : listings) createLocalFolders(tree, isRoot, filePaths);
  }
  // Paths a refused record may have meant take no part in this cycle: the
  // listing says nothing reliable about them.
  const std::set<std::string> held = dropRefusedRemoteFiles(remoteFiles);

  NodeStateMap localView = localFilesToNodeStates(scan.Files);
  NodeStateMap remoteView = remoteFilesToNodeStates(remoteFiles);
  NodeStateMap syncedView = stateStore_.AllSyncedFiles();
  adoptLandedUploads(stateStore_, remoteView, syncedView);
  const Unreadable unreadable(scan.Skipped);
  unreadable.removeFrom(localView);
  unreadable.removeFrom(remoteView);
  unreadable.removeFrom(syncedView);
  for (const std::string& path : held) {
    localView.erase(path);
    remoteView.erase(path);
    syncedView.erase(path);
  }

  const std::vector<ThreeTreeDiffEntry> entries =
      ComputeThreeTreeDiff(localView, remoteView, syncedView);
  log::info("diff computed", {{"module", "sync"},
                              {"local_files", localView.size()},
                              {"remote_files", remoteView.size()},
                              {"synced_files", syncedView.size()},
                              {"actions", entries.size()}});

  std::map<std::string, const FileInfo*> remoteByPath;
  for (const FileInfo& f : remoteFiles) remoteByPath[f.Path] = &f;

  const DeletionCheck deletions = checkDeletions(entries, syncedView.size());
  const bool holdDeletions = deletionsHeldBack(deletions);

  std::vector<DiffEntry> plan;
  for (const ThreeTreeDiffEntry& entry : entries) {
    // A held deletion stays pending: its synced record is kept, so the next
    // cycle sees the same situation instead of taking the side that still
    // has the file for new.
    if (holdDeletions && isDeletion(entry.Action)) continue;
    switch (entry.Action) {
      case TTDiffBothDeleted:
        stateStore_.DeleteFromAllTrees(entry.Path);
        break;
      case TTDiffSyncedOnly:
        if (entry.LocalState) {
          stateStore_.MarkSynced(entry.Path, *entry.LocalState);
        } else if (entry.RemoteState) {
          stateStore_.MarkSynced(entry.Path, *entry.RemoteState);
        }
        break;
      default:
        if (std::optional<DiffEntry> diff = entry.ToDiffEntry()) {
          if (auto it = remoteByPath.find(entry.Path); it != remoteByPath.end()) {
            diff->RemoteFile = *it->second;
          }
          plan.push_back(std::move(*diff));
        }
        break;
    }
  }

  const SucceededPaths succeeded = executeBatchDiffs(plan);

  for (const ThreeTreeDiffEntry& entry : entries) {
    if (!succeeded.contains(entry.Path)) continue;
    switch (entry.Action) {
      case TTDiffUpload:
      case TTDiffConflict:
        if (entry.LocalState) {
          // The local observation knows no version; the transfer has just
          // recorded the one the server now holds in the per-path record.
          // Recording 0 instead would make the next upload of this file
          // announce the wrong base version.
          stateStore_.MarkSynced(entry.Path, withRecordedVersion(entry.Path, *entry.LocalState));
        } else if (entry.Action == TTDiffConflict && entry.RemoteState) {
          // Deleted here, changed on the server: the conflict brought the
          // server's version back, which is now the synced one.
          stateStore_.MarkSynced(entry.Path, *entry.RemoteState);
        }
        break;
      case TTDiffDownload:
        if (entry.RemoteState) stateStore_.MarkSynced(entry.Path, *entry.RemoteState);
        break;
      case TTDiffDeleteLocal:
      case TTDiffDeleteRemote:
        stateStore_.DeleteFromAllTrees(entry.Path);
        break;
      default:
        break;
    }
  }

  QV_TRY_WRAP(stateStore_.Save(), "save state");
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->steadyNow() - started);
  log::info("sync cycle complete", {{"module", "sync"}, {"duration_ms", elapsed.count()}});
  if (holdDeletions) {
    // Everything else of the cycle is done and saved; the error status tells
    // the user that something waits for them.
    return fail(Error(deletions.reason()));
  }
  return {};
}

bool SyncEngine::deletionsHeldBack(const DeletionCheck& check) {
  // The confirmation given at start is for the first cycle that gets here.
  const bool confirmed = deletionsConfirmed_.exchange(false);
  if (!check.holds()) return false;
  if (confirmed) {
    log::warn("mass deletion confirmed", {{"module", "sync"},
                                          {"local_deletions", check.localDeletions},
                                          {"remote_deletions", check.remoteDeletions},
                                          {"synced_files", check.syncedFiles}});
    return false;
  }
  log::warn(check.reason(), {{"module", "sync"},
                             {"local_deletions", check.localDeletions},
                             {"remote_deletions", check.remoteDeletions},
                             {"synced_files", check.syncedFiles}});
  return true;
}

namespace {

bool holdsFiles(const FolderTree& tree) {
  if (!tree.Files.empty()) return true;
  return std::any_of(tree.Children.begin(), tree.Children.end(), holdsFiles);
}

}  // namespace

void SyncEngine::createLocalFolders(const FolderTree& tree, bool skipSelf,
                                    const std::set<std::string>& filePaths) {
  if (!skipSelf && !tree.Path.empty()) {
    if (auto ok = checkRemotePath(tree.Path, RemoteKind::Folder); !ok) {
      logRefusedRemotePath(tree.Path, ok.error(), "folder");
    } else {
      std::string_view path = tree.Path;
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      if (filePaths.contains(std::string(path))) {
        // Server folders outlive their files: a directory replaced by a
        // file leaves the folder behind. The file wins over an empty one
        // (and its empty subfolders).
        if (!holdsFiles(tree)) return;
        log::warn("folder and file at the same path",
                  {{"module", "sync"}, {"path", path}, {"kept", "folder"}});
      }
      if (auto dir = safeSyncPath(tree.Path)) (void)makeDirs(*dir, 0755);
    }
  }
  for (const FolderTree& child : tree.Children) createLocalFolders(child, false, filePaths);
}

void SyncEngine::noteVacated(const std::string& deletedPath) {
  std::lock_guard lock(vacatedMu_);
  // Bounded: forgetting only means that such a directory stays in the way.
  if (vacatedDirs_.size() > 4096) vacatedDirs_.clear();
  for (std::string dir = pathDir(deletedPath); dir.size() > 1; dir = pathDir(dir)) {
    vacatedDirs_.insert(dir);
  }
}

void SyncEngine::clearEmptyDirectoryAt(const std::string& path) {
  {
    std::lock_guard lock(vacatedMu_);
    if (!vacatedDirs_.contains(path)) return;
  }
  auto localPath = safeSyncPath(path);
  if (!localPath || !removeEmptyDirectoryTree(*localPath)) return;
  log::info("empty directory removed for a file", {{"module", "sync"}, {"path", path}});
  std::lock_guard lock(vacatedMu_);
  vacatedDirs_.erase(path);
}

void SyncEngine::normalizeRemoteFilePaths(std::vector<FileInfo>& files) const {
  for (FileInfo& f : files) {
    if (folderResolver_.IsRootFolder(f.FolderID)) continue;
    const std::optional<Folder> folder = folderResolver_.GetFolderByID(f.FolderID);
    if (!folder || folder->Path.empty()) continue;
    std::string_view prefix = folder->Path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (f.Path.starts_with(prefix) && f.Path.size() > prefix.size() &&
        f.Path[prefix.size()] == '/') {
      continue;
    }
    std::string_view rest = f.Path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    f.Path = fmt::format("{}/{}", prefix, rest);
  }
}

Result<std::vector<FileInfo>> SyncEngine::merkleSyncFolder(const std::string& folderID) {
  const FolderTree tree = QV_TRY(merkleListFolder(*this, folderID, nullptr));
  return collectFiles(tree);
}

void SyncEngine::cacheMerkleHashes(StateStore& store, const MerkleNode& node) {
  store.SetFolderMerkleHash(node.FolderID, node.MerkleHash);
  for (const MerkleNode& child : node.Children) cacheMerkleHashes(store, child);
}

std::vector<FileInfo> SyncEngine::collectFiles(const FolderTree& tree) {
  std::vector<FileInfo> out;
  const auto walk = [&out](const auto& self, const FolderTree& t) -> void {
    out.insert(out.end(), t.Files.begin(), t.Files.end());
    for (const FolderTree& child : t.Children) self(self, child);
  };
  walk(walk, tree);
  return out;
}

}  // namespace quorvel
