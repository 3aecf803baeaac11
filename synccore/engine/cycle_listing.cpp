// The listing side of the sync cycle: the Merkle-assisted listing of one
// server folder, the local directories of the server's folders and the
// server paths turned into sync paths.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/fileutil.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/local/merkle.h"
#include "synccore/local/remote_path.h"
#include "synccore/log/logger.h"

namespace quorvel {

Result<FolderTree> SyncCycle::merkleListFolder(const std::string& folderID,
                                               const Result<LocalMerkleNode>& builtRoot) {
  std::optional<FolderTree> listed;
  FolderListing listing =
      fetchFolderListing(folderID, builtRoot, store_.GetFolderMerkleHashes(), listed);
  if (listing.merkleToCache) cacheMerkleHashes(store_, *listing.merkleToCache);
  return std::move(listing.tree);
}

SyncCycle::FolderListing SyncCycle::fetchFolderListing(
    const std::string& folderID, const Result<LocalMerkleNode>& builtRoot,
    const std::map<std::string, std::string>& cachedHashes,
    std::optional<FolderTree>& listed) const {
  const auto folderTree = [&]() -> Result<FolderTree> {
    if (!listed) return api_.GetFolderTree(folderID);
    return std::exchange(listed, std::nullopt).value();
  };
  auto remoteRoot = api_.GetMerkleTree(folderID);
  if (!remoteRoot) return {fail(wrapf(std::move(remoteRoot).error(), "get remote merkle tree"))};
  if (!builtRoot) return {fail(wrapf(builtRoot.error(), "build local merkle tree"))};
  const LocalMerkleNode& localRoot = *builtRoot;

  if (localRoot.MerkleHash == remoteRoot->MerkleHash) {
    log::printf("Merkle root hash match for folder {} \u2014 no changes detected", folderID);
    return {folderTree()};
  }

  const std::vector<std::string> changed = CollectChangedPaths(localRoot, *remoteRoot);
  log::printf("Merkle diff: {} folders changed out of tree for {}", changed.size(), folderID);

  auto diff = api_.MerkleDiff(folderID, cachedHashes);
  if (!diff) {
    log::printf("Merkle diff API failed, falling back: {}", diff.error());
    return {folderTree()};
  }
  log::printf("Merkle diff returned {} changed folders, {} files to sync",
              diff->ChangedFolders.size(), diff->Files.size());
  // The diff only tells what changed; the cycle compares complete listings.
  return {folderTree(), std::move(*remoteRoot)};
}

namespace {

bool holdsFiles(const FolderTree& tree) {
  if (!tree.Files.empty()) return true;
  return std::any_of(tree.Children.begin(), tree.Children.end(), holdsFiles);
}

}  // namespace

void SyncCycle::createLocalFolders(const FolderTree& tree, bool skipSelf,
                                   const std::set<std::string>& filePaths,
                                   const std::set<std::string>* withFiles) {
  if (!skipSelf && !tree.Path.empty()) {
    if (ignore_.ignores(tree.Path, true)) return;
    if (auto ok = checkRemotePath(syncDir_, tree.Path, RemoteKind::Folder); !ok) {
      logRefusedRemotePath(tree.Path, ok.error(), "folder");
    } else {
      std::string_view path = tree.Path;
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      if (filePaths.contains(std::string(path))) {
        // Server folders outlive their files: a directory replaced by a
        // file leaves the folder behind. The file wins over an empty one
        // (and its empty subfolders).
        if (withFiles ? !withFiles->contains(tree.Path) : !holdsFiles(tree)) return;
        log::warn("folder and file at the same path",
                  {{"module", "sync"}, {"path", path}, {"kept", "folder"}});
      }
      if (auto dir = executor_.safeSyncPath(tree.Path)) {
        // A directory that cannot be made leaves its files to fail alone.
        if (auto made = makeDirs(*dir, 0755); !made) {
          log::debug("directory not created", {{"module", "sync"}, {"path", tree.Path}});
        }
      }
    }
  }
  for (const FolderTree& child : tree.Children) {
    createLocalFolders(child, false, filePaths, withFiles);
  }
}

void SyncCycle::normalizeRemoteFilePaths(std::vector<FileInfo>& files) const {
  for (FileInfo& f : files) {
    if (resolver_.IsRootFolder(f.FolderID)) continue;
    const std::optional<Folder> folder = resolver_.GetFolderByID(f.FolderID);
    if (!folder || folder->Path.empty()) continue;
    f.Path = syncPathInFolder(folder->Path, f.Path);
  }
}

CycleView SyncCycle::remoteView(std::vector<std::pair<FolderTree, bool>>& listings,
                                std::vector<std::string>& folderIDs, std::set<std::string>& held,
                                std::set<std::string>& withFiles) const {
  size_t count = 0;
  const auto countFiles = [&](const auto& self, const FolderTree& t) -> void {
    count += t.Files.size();
    for (const FolderTree& child : t.Children) self(self, child);
  };
  for (const auto& listing : listings) countFiles(countFiles, listing.first);
  CycleView view;
  view.reserve(count);
  std::map<std::string, uint32_t, std::less<>> folderIndex;
  // Whether the subtree held files.
  const auto walk = [&](const auto& self, FolderTree& t) -> bool {
    bool holds = !t.Files.empty();
    std::vector<FileInfo> files = std::exchange(t.Files, {});
    normalizeRemoteFilePaths(files);
    held.merge(dropRefusedRemoteFiles(syncDir_, files));
    for (FileInfo& f : files) {
      auto [at, added] = folderIndex.try_emplace(f.FolderID, folderIDs.size());
      if (added) folderIDs.push_back(f.FolderID);
      view.append(std::move(f.Path), PackedNode(f.Hash, f.Size, f.Version, f.UpdatedAt, false),
                  at->second);
    }
    files = {};
    for (FolderTree& child : t.Children) holds = self(self, child) || holds;
    if (holds) withFiles.insert(t.Path);
    return holds;
  };
  for (auto& listing : listings) walk(walk, listing.first);
  view.seal();
  return view;
}

void SyncCycle::cacheMerkleHashes(StateStore& store, const MerkleNode& node) {
  store.SetFolderMerkleHash(node.FolderID, node.MerkleHash);
  for (const MerkleNode& child : node.Children) cacheMerkleHashes(store, child);
}

std::vector<FileInfo> SyncCycle::collectFiles(const FolderTree& tree) {
  FolderTree copy = tree;
  return takeFiles(copy);
}

std::vector<FileInfo> SyncCycle::takeFiles(FolderTree& tree, std::set<std::string>* withFiles) {
  std::vector<FileInfo> out;
  // Whether the subtree held files.
  const auto walk = [&](const auto& self, FolderTree& t) -> bool {
    bool held = !t.Files.empty();
    out.insert(out.end(), std::make_move_iterator(t.Files.begin()),
               std::make_move_iterator(t.Files.end()));
    t.Files = {};
    for (FolderTree& child : t.Children) held = self(self, child) || held;
    if (held && withFiles) withFiles->insert(t.Path);
    return held;
  };
  walk(walk, tree);
  return out;
}

}  // namespace quorvel
