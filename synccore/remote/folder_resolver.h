// FolderResolver maps between the local sync directory and the user's server
// folders: files directly in the sync directory belong to the root folder
// ("__root__", no parent), a directory /docs to the top-level folder whose
// path is /docs, /docs/sub to its child /docs/sub, and so on.
//
// Load() learns the folders once at engine start. Resolve() tells which
// folder holds a sync path, creating missing folders (and the root folder)
// on the server; StripFolderPrefix() turns a sync path into the path within
// its folder. The maps only grow while the process lives.
//
// Thread-safety: all methods may be called from any thread. A reader/writer
// lock guards the maps and is never held across a request; Load() may run
// again to refresh the maps while other threads use them. Creation of one folder path is
// serialised (a mutex per path, held across its create request), so two
// threads that need the same new directory create it once.
//
// Errors: "list folders: %w", "create root folder: %w" and
// "create folder %s: %w" around the API client's errors; nothing is retried.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "synccore/remote/api.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

inline constexpr const char* kRootFolderName = "__root__";

// The sync path of a server path within the folder whose path is
// folderPath: the path itself when it already begins with the folder's
// path and "/", else the two joined ("/docs" with "a.txt" or "/a.txt" gives
// "/docs/a.txt"). Trailing "/" of folderPath do not count.
std::string syncPathInFolder(std::string_view folderPath, std::string_view path);

class FolderResolver {
 public:
  explicit FolderResolver(std::shared_ptr<APIClient> apiClient);
  FolderResolver(const FolderResolver&) = delete;
  FolderResolver& operator=(const FolderResolver&) = delete;

  // The user's top-level folder IDs in the server's order, plus the root
  // folder's ID last when it had to be created. Also serves as a refresh.
  // The folder trees it fetched go to trees (by folder ID) when given.
  Result<std::vector<std::string>> Load(std::map<std::string, FolderTree>* trees = nullptr);

  // Learns the folders made since the last load (by other devices): the
  // top-level folders and, from each one's Merkle tree (its folders and
  // their hashes, no files), every folder below it. Much lighter than Load,
  // which lists every file too. Fails with "list folders: %w"; a tree that
  // cannot be fetched is left out.
  Result<> Refresh();

  // Whether a Load succeeded. Before that Resolve cannot tell an unknown
  // folder from one not loaded yet and would create a duplicate.
  bool Loaded() const;

  // Records every folder of a tree fetched elsewhere (the sync cycle's
  // listings), so that folders made by other devices since Load are known.
  void Index(const FolderTree& tree);

  // The ID of the folder that holds the sync path filePath.
  Result<std::string> Resolve(const std::string& filePath);
  // The ID of the folder of the directory dirPath ("/" the root folder),
  // created on the server with its parents when missing.
  Result<std::string> ResolveDirectory(const std::string& dirPath);

  // filePath without its folder's path in front ("/docs/a.txt" in /docs gives
  // "/a.txt"); unchanged for the root folder and for unknown folders.
  std::string StripFolderPrefix(const std::string& filePath, const std::string& folderID) const;

  bool IsRootFolder(const std::string& folderID) const;
  std::optional<Folder> GetFolderByID(const std::string& folderID) const;

 private:
  Result<std::string> ensureRootFolder();
  Result<std::string> ensureFolderPath(const std::string& dirPath);
  std::optional<std::string> lookupPath(const std::string& path) const;
  void indexTreeLocked(const FolderTree& tree);
  void indexMerkleLocked(const MerkleNode& node, const std::string& parentID);
  void indexFolderLocked(const Folder& f);
  // The mutex that serialises creating the folder at path.
  std::shared_ptr<std::mutex> creationLock(const std::string& path);

  const std::shared_ptr<APIClient> apiClient_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::map<std::string, std::string> pathToID_;  // server-written path -> ID
  std::map<std::string, Folder> idToFolder_;     // ID -> record (no children/files)
  std::string rootID_;
  bool loaded_ = false;

  std::mutex creationMu_;
  // Guarded by creationMu_: one mutex per folder path being created ("" for
  // the root folder).
  std::map<std::string, std::shared_ptr<std::mutex>> creationLocks_;
};

}  // namespace quorvel
