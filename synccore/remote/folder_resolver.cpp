/*
 * Translates between sync paths and server folder IDs with two maps, which loading fills and
 * folder creation extends. Load and Refresh send their requests first and take the exclusive lock
 * only afterwards to store the results. Resolving a directory looks it up and, on a miss, walks
 * down from the top, creating each missing level. Load has to come before the first resolve,
 * because a folder that the maps do not know is taken as missing and created.
 */
#include "synccore/remote/folder_resolver.h"

#include "base/parallel.h"
#include "base/syncpath.h"
#include "synccore/log/logger.h"

namespace quorvel {

std::string syncPathInFolder(std::string_view folderPath, std::string_view path) {
  while (!folderPath.empty() && folderPath.back() == '/') folderPath.remove_suffix(1);
  // The byte after the prefix must be "/", so that a sibling with a longer name does not match:
  // with "/docs", "/docs/a.txt" has "/" at index 5 and is returned as is, while "/docs2/a.txt" has
  // "2" there and becomes "/docs/docs2/a.txt".
  if (path.size() > folderPath.size() && path.starts_with(folderPath) &&
      path[folderPath.size()] == '/') {
    return std::string(path);
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", folderPath, path);
}

namespace {

// Folder trees asked for at once while loading.
constexpr size_t kTreesInFlight = 4;

bool isRootRecord(const Folder& f) {
  return f.Name == kRootFolderName && !f.ParentID;
}

}  // namespace

FolderResolver::FolderResolver(std::shared_ptr<APIClient> apiClient)
    : apiClient_(std::move(apiClient)) {}

void FolderResolver::indexFolderLocked(const Folder& f) {
  pathToID_[f.Path] = f.ID;
  idToFolder_[f.ID] = f;
}

void FolderResolver::indexTreeLocked(const FolderTree& tree) {
  // The cast binds to the Folder base, so the copy kept in the map leaves out the tree's children.
  indexFolderLocked(static_cast<const Folder&>(tree));
  for (const FolderTree& child : tree.Children) indexTreeLocked(child);
}

Result<std::vector<std::string>> FolderResolver::Load(std::map<std::string, FolderTree>* fetched) {
  std::vector<Folder> folders = QV_TRY_WRAP(apiClient_->ListFolders(""), "list folders");
  // The requests run without the lock, so Load can also refresh the maps
  // while other threads resolve paths.
  // A few folders are listed at once; the maps take them in order below.
  std::vector<std::optional<FolderTree>> trees(folders.size());
  // Each task writes only its own slot of a vector already at full size, so the slots need no lock
  // and keep the server's order.
  forEachInParallel(folders.size(), kTreesInFlight, [&](size_t i) {
    auto tree = apiClient_->GetFolderTree(folders[i].ID);
    if (!tree) {
      // A tree that fails does not fail the load: its slot stays empty, and the folder is still
      // indexed from the listing and its ID returned.
      log::printf("Warning: could not load tree for folder {}: {}", folders[i].ID, tree.error());
    } else {
      trees[i] = std::move(*tree);
    }
  });
  std::vector<std::string> ids;
  bool haveRoot = false;
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < folders.size(); ++i) {
      ids.push_back(folders[i].ID);
      indexFolderLocked(folders[i]);
      if (isRootRecord(folders[i])) rootID_ = folders[i].ID;
      if (trees[i]) indexTreeLocked(*trees[i]);
    }
    haveRoot = !rootID_.empty();
  }
  if (fetched) {
    for (size_t i = 0; i < folders.size(); ++i) {
      // Moving the trees out empties them, so this has to come after the indexing above.
      if (trees[i]) fetched->insert_or_assign(folders[i].ID, std::move(*trees[i]));
    }
  }
  if (!haveRoot) {
    // ensureRootFolder takes mu_ itself, and a shared_mutex cannot be locked twice by one thread,
    // so the lock above must be released by now.
    ids.push_back(QV_TRY(ensureRootFolder()));
  }
  {
    std::unique_lock lock(mu_);
    // Set last, so a first Load that fails to list the folders or to create the root leaves it
    // false.
    loaded_ = true;
  }
  return ids;
}

Result<> FolderResolver::Refresh() {
  std::vector<Folder> folders = QV_TRY_WRAP(apiClient_->ListFolders(""), "list folders");
  std::vector<std::optional<MerkleNode>> trees(folders.size());
  forEachInParallel(folders.size(), kTreesInFlight, [&](size_t i) {
    if (auto tree = apiClient_->GetMerkleTree(folders[i].ID)) trees[i] = std::move(*tree);
  });
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < folders.size(); ++i) {
    indexFolderLocked(folders[i]);
    if (isRootRecord(folders[i])) rootID_ = folders[i].ID;
    if (!trees[i]) continue;
    // Starting at the children keeps the listing's own record for the top-level folder instead of
    // replacing it with one built from the tree.
    for (const MerkleNode& child : trees[i]->Children) indexMerkleLocked(child, folders[i].ID);
  }
  return {};
}

void FolderResolver::indexMerkleLocked(const MerkleNode& node, const std::string& parentID) {
  // A node without a folder ID or path gets no record, but the walk still goes on through its
  // children.
  if (!node.FolderID.empty() && !node.Path.empty()) {
    indexFolderLocked(Folder{.ID = node.FolderID,
                             .Name = pathBase(node.Path),
                             .Path = node.Path,
                             .ParentID = parentID,
                             .MerkleHash = node.MerkleHash});
  }
  for (const MerkleNode& child : node.Children) indexMerkleLocked(child, node.FolderID);
}

bool FolderResolver::Loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

void FolderResolver::Index(const FolderTree& tree) {
  std::unique_lock lock(mu_);
  indexTreeLocked(tree);
}

std::optional<std::string> FolderResolver::lookupPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = pathToID_.find(path);
  if (it == pathToID_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<std::mutex> FolderResolver::creationLock(const std::string& path) {
  // creationMu_ covers only this map lookup, not the create request, so different paths can be
  // created at the same time. Entries are not removed, which gives every thread asking for a path
  // the same mutex.
  std::lock_guard lock(creationMu_);
  auto& m = creationLocks_[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<std::string> FolderResolver::Resolve(const std::string& filePath) {
  return ResolveDirectory(pathDir(filePath));
}

Result<std::string> FolderResolver::ResolveDirectory(const std::string& dirPath) {
  if (dirPath == "/" || dirPath == "." || dirPath.empty()) return ensureRootFolder();
  if (auto id = lookupPath(dirPath)) return *id;
  // The lookup is by exact text. A spelling such as "docs/" misses the map, but the walk rebuilds
  // it as "/docs" and looks that up before creating anything.
  return ensureFolderPath(dirPath);
}

Result<std::string> FolderResolver::ensureRootFolder() {
  auto known = [this]() -> std::string {
    std::shared_lock lock(mu_);
    return rootID_;
  };
  if (std::string id = known(); !id.empty()) return id;
  // The key "" cannot clash with a folder's, since the paths built in ensureFolderPath start with
  // "/".
  auto serial = creationLock("");
  std::lock_guard creating(*serial);
  if (std::string id = known(); !id.empty()) return id;  // made meanwhile
  Folder root =
      QV_TRY_WRAP(apiClient_->CreateFolder(kRootFolderName, std::nullopt), "create root folder");
  {
    std::unique_lock lock(mu_);
    rootID_ = root.ID;
    indexFolderLocked(root);
  }
  log::printf("Created root folder: {} ({})", kRootFolderName, root.ID);
  return root.ID;
}

Result<std::string> FolderResolver::ensureFolderPath(const std::string& dirPath) {
  std::string_view rest = dirPath;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string current;
  std::optional<std::string> parentID;
  // Handles one level per turn: "/docs/sub" first gives current "/docs" with no parent, then
  // "/docs/sub" with the ID of "/docs" as parent. If a level fails, those created before it stay
  // indexed, so a later call finds them.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    current += "/" + component;

    std::optional<std::string> id = lookupPath(current);
    if (!id) {
      auto serial = creationLock(current);
      std::lock_guard creating(*serial);
      id = lookupPath(current);  // another thread may have made it meanwhile
      if (!id) {
        Folder created =
            QV_TRY_WRAP(apiClient_->CreateFolder(component, parentID), "create folder {}", current);
        {
          std::unique_lock lock(mu_);
          indexFolderLocked(created);
        }
        log::printf("Created folder: {} ({})", current, created.ID);
        id = created.ID;
      }
    }
    parentID = *id;
  }
  if (!parentID) return ensureRootFolder();
  return *parentID;
}

std::string FolderResolver::StripFolderPrefix(const std::string& filePath,
                                              const std::string& folderID) const {
  std::shared_lock lock(mu_);
  if (folderID == rootID_) return filePath;
  auto it = idToFolder_.find(folderID);
  if (it == idToFolder_.end() || it->second.Path.empty()) return filePath;
  // This view points into the map's record, so it is valid only while the shared lock is held.
  std::string_view prefix = it->second.Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (filePath.size() > prefix.size() && filePath.compare(0, prefix.size(), prefix) == 0 &&
      filePath[prefix.size()] == '/') {
    // Cutting at the prefix length keeps the slash: "/docs/a.txt" in "/docs" loses 5 characters
    // and gives "/a.txt". The path "/docs" itself is not longer than the prefix and comes back
    // unchanged.
    return filePath.substr(prefix.size());
  }
  return filePath;
}

bool FolderResolver::IsRootFolder(const std::string& folderID) const {
  std::shared_lock lock(mu_);
  return folderID == rootID_;
}

std::optional<Folder> FolderResolver::GetFolderByID(const std::string& folderID) const {
  std::shared_lock lock(mu_);
  auto it = idToFolder_.find(folderID);
  if (it == idToFolder_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel
