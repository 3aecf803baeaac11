/*
 * Turns flat lists of folders and files into a directory tree, hashes it from the leaves up and
 * copies its folder nodes into plain values. buildMerkleTree() indexes the records by parent, as
 * pointers into the caller's vectors, and Builder recurses from the root. hashTree() has to run
 * before folderNodes(), which only copies the hashes it finds.
 */
#include "devserver/merkle.h"

#include <algorithm>
#include <unordered_map>

#include "base/crypto.h"
#include "base/ignore_rules.h"

namespace quorvel::devserver {

namespace {

struct Builder {
  std::unordered_map<std::string, std::vector<const Folder*>> children;
  std::unordered_map<std::string, std::vector<const FileRecord*>> filesOf;

  std::unique_ptr<MerkleDir> build(const Folder& folder, int depth) {
    auto dir = std::make_unique<MerkleDir>();
    dir->folderId = folder.id;
    dir->path = folder.path;
    // Folder paths are unique per user, so a cycle cannot occur; the bound
    // only guards against a damaged database.
    if (depth > 1000) return dir;
    for (const Folder* child : children[folder.id]) {
      dir->dirs[child->name] = build(*child, depth + 1);
    }
    // Files go in after the subfolders: the assignment above replaces whatever directory has that
    // name, so files placed earlier by a path such as "/sub/a.txt" would be lost.
    for (const FileRecord* f : filesOf[folder.id]) insertFile(*dir, *f);
    return dir;
  }

  static void insertFile(MerkleDir& root, const FileRecord& f) {
    MerkleDir* dir = &root;
    std::string_view path = f.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
      std::string name(path.substr(0, slash));
      auto& sub = dir->dirs[name];
      if (!sub) sub = std::make_unique<MerkleDir>();
      dir = sub.get();
      path.remove_prefix(slash + 1);
    }
    dir->files[std::string(path)] = f.hash;
  }
};

FolderHashes folderNodes(const MerkleDir& dir, bool skipped) {
  FolderHashes out{dir.folderId, dir.path, dir.hash, skipped, {}};
  for (const auto& [name, sub] : dir.dirs) {
    // Directories that only come from file paths hold no folders.
    if (!sub->folderId.empty()) out.children.push_back(folderNodes(*sub, shouldIgnoreDir(name)));
  }
  return out;
}

}  // namespace

std::unique_ptr<MerkleDir> buildMerkleTree(const Folder& root, const std::vector<Folder>& folders,
                                           const std::vector<FileRecord>& files) {
  Builder b;
  for (const Folder& f : folders) {
    if (f.parentId) b.children[*f.parentId].push_back(&f);
  }
  for (const FileRecord& f : files) b.filesOf[f.folderId].push_back(&f);
  return b.build(root, 0);
}

const std::string& hashTree(MerkleDir& dir) {
  std::vector<std::string> lines;
  for (auto& [name, sub] : dir.dirs) {
    // Ignored directories are hashed too, since folderNodes() reports their hash; only their line
    // is left out.
    const std::string& h = hashTree(*sub);
    if (!shouldIgnoreDir(name)) lines.push_back("d:" + name + ":" + h);
  }
  for (const auto& [name, hash] : dir.files) {
    if (!shouldIgnoreFile(name)) lines.push_back("f:" + name + ":" + hash);
  }
  // The maps' name order is not the line order: "a" precedes "a.b", but "f:a.b:" sorts before
  // "f:a:" because '.' is below ':'.
  std::sort(lines.begin(), lines.end());
  Sha256 sha;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) sha.update("\n");
    sha.update(lines[i]);
  }
  dir.hash = sha.hexDigest();
  return dir.hash;
}

FolderHashes hashFolders(const Folder& root, const std::vector<Folder>& folders,
                         const std::vector<FileRecord>& files) {
  std::unique_ptr<MerkleDir> tree = buildMerkleTree(root, folders, files);
  hashTree(*tree);
  return folderNodes(*tree, false);
}

}  // namespace quorvel::devserver
