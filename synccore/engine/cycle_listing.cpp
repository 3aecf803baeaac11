// The listing side of the sync cycle: the Merkle-assisted listing of one
// server folder, the local directories of the server's folders and the
// server paths turned into sync paths.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "base/parallel.h"
#include "base/syncpath.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/local/merkle.h"
#include "synccore/local/remote_path.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Empties v and gives back its room, which `v = {}` (an assignment of an
// empty initializer list) would keep.
template <class T>
void freeAll(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Server folders made at once for the local directories that have none.
constexpr size_t kFoldersInFlight = 8;

}  // namespace

Result<FolderTree> SyncCycle::merkleListFolder(const std::string& folderID,
                                               const Result<LocalMerkleNode>& builtRoot) {
  std::optional<FolderTree> listed;
  FolderListing listing = fetchFolderListing(folderID, api_.GetMerkleTree(folderID), builtRoot,
                                             store_.GetFolderMerkleHashes(), listed);
  if (listing.merkleToCache) cacheMerkleHashes(store_, *listing.merkleToCache);
  return std::move(listing.tree);
}

SyncCycle::FolderListing SyncCycle::fetchFolderListing(
    const std::string& folderID, Result<MerkleNode> remoteRoot,
    const Result<LocalMerkleNode>& builtRoot,
    const std::map<std::string, std::string>& cachedHashes,
    std::optional<FolderTree>& listed) const {
  const auto folderTree = [&]() -> Result<FolderTree> {
    if (!listed) return api_.GetFolderTree(folderID);
    return std::exchange(listed, std::nullopt).value();
  };
  if (!remoteRoot) return {fail(wrapf(std::move(remoteRoot).error(), "get remote merkle tree"))};
  if (!builtRoot) return {fail(wrapf(builtRoot.error(), "build local merkle tree"))};
  // The folder's tree is compared with the local directory of its path:
  // the folder's own subtree, not the whole sync directory's.
  LocalMerkleNode absent;
  const LocalMerkleNode& localDir = localNodeOf(*builtRoot, folderID, absent);

  if (localDir.MerkleHash == remoteRoot->MerkleHash) {
    log::printf("Merkle root hash match for folder {} \u2014 no changes detected", folderID);
    return {folderTree()};
  }

  const std::vector<std::string> changed = CollectChangedPaths(localDir, *remoteRoot);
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

const LocalMerkleNode& SyncCycle::localNodeOf(const LocalMerkleNode& root,
                                              const std::string& folderID,
                                              LocalMerkleNode& absent) const {
  if (resolver_.IsRootFolder(folderID)) return root;
  const std::optional<Folder> folder = resolver_.GetFolderByID(folderID);
  if (!folder) return root;
  const std::string_view path = withoutTrailingSlashes(folder->Path);
  if (path.empty() || path == "/") return root;
  const LocalMerkleNode* node = &root;
  while (node->Path != path) {
    // The child on the way is the one named by path's next element; the
    // children are in name order, so their paths are sorted too.
    const size_t from = node->Path == "/" ? 1 : node->Path.size() + 1;
    const std::string_view childPath = path.substr(0, path.find('/', from));
    const auto below = std::lower_bound(
        node->Children.begin(), node->Children.end(), childPath,
        [](const LocalMerkleNode& child, std::string_view p) { return child.Path < p; });
    if (below == node->Children.end() || below->Path != childPath) {
      // No local directory yet: an empty one.
      absent = {std::string(path), sha256Hex(""), {}};
      return absent;
    }
    node = &*below;
  }
  return *node;
}

namespace {

bool holdsFiles(const FolderTree& tree) {
  if (!tree.Files.empty()) return true;
  return std::any_of(tree.Children.begin(), tree.Children.end(), holdsFiles);
}

}  // namespace

void SyncCycle::createLocalFolders(const FolderTree& tree, bool skipSelf,
                                   const std::set<std::string>& filePaths,
                                   const std::set<std::string>* withFiles, FolderContext* context) {
  if (!skipSelf && !tree.Path.empty()) {
    if (ignore_.ignores(tree.Path, true)) return;
    if (auto ok = checkRemotePath(syncDir_, tree.Path, RemoteKind::Folder); !ok) {
      logRefusedRemotePath(tree.Path, ok.error(), "folder");
    } else {
      const std::string_view path = withoutTrailingSlashes(tree.Path);
      if (filePaths.contains(std::string(path))) {
        // Server folders outlive their files: a directory replaced by a
        // file leaves the folder behind. The file wins over an empty one
        // (and its empty subfolders).
        if (withFiles ? !withFiles->contains(tree.Path) : !holdsFiles(tree)) return;
        log::warn("folder and file at the same path",
                  {{"module", "sync"}, {"path", path}, {"kept", "folder"}});
      }
      const std::string dirPath(path);
      if (context) context->server.insert(dirPath);
      if (context && context->local && context->local->contains(dirPath)) {
        context->both.push_back(dirPath);
      } else if (context && context->local && knownDirs_ && knownDirs_->contains(dirPath)) {
        // Known on both sides before and gone here now: removed here. The
        // server keeps its folders; the directory stays removed.
        log::debug("folder removed here left out", {{"module", "sync"}, {"path", dirPath}});
      } else if (auto dir = executor_.safeSyncPath(tree.Path)) {
        // A directory that cannot be made leaves its files to fail alone.
        if (auto made = makeDirs(*dir, 0755); !made) {
          log::debug("directory not created", {{"module", "sync"}, {"path", tree.Path}});
        } else if (context) {
          context->both.push_back(dirPath);
        }
      }
    }
  }
  for (const FolderTree& child : tree.Children) {
    createLocalFolders(child, false, filePaths, withFiles, context);
  }
}

void SyncCycle::settleLocalOnlyDirs(const std::set<std::string>& localDirs,
                                    FolderContext& context) {
  std::vector<std::string> missing;
  for (const std::string& dir : localDirs) {
    if (dir != "/" && !context.server.contains(dir)) missing.push_back(dir);
  }
  std::vector<char> made(missing.size(), 0);
  forEachInParallel(missing.size(), kFoldersInFlight, [&](size_t i) {
    if (stop_.load()) return;
    if (auto id = resolver_.ResolveDirectory(missing[i]); !id) {
      log::debug("folder not made",
                 {{"module", "sync"}, {"path", missing[i]}, {"error", id.error()}});
    } else {
      made[i] = 1;
    }
  });
  for (size_t i = 0; i < missing.size(); ++i) {
    if (made[i]) context.both.push_back(std::move(missing[i]));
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

std::vector<CycleView::Entry> SyncCycle::packFiles(FolderTree& tree, ListedFolders& folders,
                                                   std::set<std::string>& withFiles) {
  std::vector<CycleView::Entry> out;
  // Whether the subtree held files.
  const auto walk = [&](const auto& self, FolderTree& t) -> bool {
    bool holds = !t.Files.empty();
    for (FileInfo& f : t.Files) {
      auto [at, added] = folders.index.try_emplace(f.FolderID, folders.ids.size());
      if (added) folders.ids.push_back(f.FolderID);
      out.push_back({std::move(f.Path), PackedNode(f.Hash, f.Size, f.Version, f.UpdatedAt, false),
                     at->second});
    }
    freeAll(t.Files);
    for (FolderTree& child : t.Children) holds = self(self, child) || holds;
    if (holds) withFiles.insert(t.Path);
    return holds;
  };
  walk(walk, tree);
  return out;
}

CycleView SyncCycle::remoteView(std::vector<std::vector<CycleView::Entry>> packed,
                                const std::vector<std::string>& folderIDs,
                                std::set<std::string>& held) const {
  size_t count = 0;
  for (const auto& files : packed) count += files.size();
  CycleView view;
  view.reserve(count);
  // A few records at a time, as the listing gave them, go through the
  // rules for listed files (normalizeRemoteFilePaths, dropRefusedRemoteFiles).
  constexpr size_t kSlice = 1024;
  std::vector<FileInfo> slice;
  for (std::vector<CycleView::Entry>& files : packed) {
    for (size_t begin = 0; begin < files.size(); begin += kSlice) {
      const size_t end = std::min(files.size(), begin + kSlice);
      slice.clear();
      for (size_t i = begin; i < end; ++i) {
        slice.push_back({.Path = files[i].path, .FolderID = folderIDs[files[i].folder]});
      }
      normalizeRemoteFilePaths(slice);
      for (size_t i = begin; i < end; ++i) files[i].path = slice[i - begin].Path;
      held.merge(dropRefusedRemoteFiles(syncDir_, slice));
      // What is left of the slice is in order, so each record kept is the
      // next one of the slice.
      size_t kept = 0;
      for (size_t i = begin; i < end; ++i) {
        if (kept == slice.size() || slice[kept].Path != files[i].path) continue;
        ++kept;
        view.append(std::move(files[i].path), files[i].node, files[i].folder);
      }
    }
    freeAll(files);
  }
  view.seal();
  return view;
}

void SyncCycle::cacheMerkleHashes(StateStore& store, const MerkleNode& node) {
  store.SetFolderMerkleHash(node.FolderID, node.MerkleHash);
  for (const MerkleNode& child : node.Children) cacheMerkleHashes(store, child);
}

std::vector<FileInfo> SyncCycle::collectFiles(const FolderTree& tree) {
  std::vector<FileInfo> out;
  const auto walk = [&](const auto& self, const FolderTree& t) -> void {
    out.insert(out.end(), t.Files.begin(), t.Files.end());
    for (const FolderTree& child : t.Children) self(self, child);
  };
  walk(walk, tree);
  return out;
}

}  // namespace quorvel
