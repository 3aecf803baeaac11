/*
 * Hashes a directory tree bottom-up into one SHA-256 per directory and compares the result with
 * the server's tree. The build functions open the starting directory and hand it to a
 * MerkleBuilder, which recurses depth-first because a parent's hash covers the finished hashes of
 * its subdirectories. File hashes come from a caller's lookup when it has them, otherwise from
 * reading the file. The comparison walks both trees by name and goes down only where hashes
 * differ.
 */
#include "synccore/local/merkle.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"
#include "synccore/local/ignore_file.h"
#include "synccore/local/name_encoding.h"

namespace quorvel {

namespace {

// Serves one build: the recursion shares the lookup, the ignore rules and the hash buffer fresh_,
// so one builder must not be used by two threads at once.
class MerkleBuilder {
 public:
  MerkleBuilder(KnownHash known, const IgnoreFile* ignore)
      : known_(std::move(known)), ignore_(ignore) {}

  // The LocalDir of each level stays alive while its subdirectories are built, so the number held
  // at once grows with the depth of the tree.
  Result<LocalMerkleNode> build(LocalDir& dir, std::string syncPath) {
    std::vector<LocalDir::Entry> entries = QV_TRY(dir.entries());
    LocalMerkleNode node{.Path = std::move(syncPath)};
    std::vector<std::string> lines;
    lines.reserve(entries.size());

    for (const LocalDir::Entry& e : entries) {
      if (!isUtf8Name(e.name)) continue;  // never synced (the scan warns)
      // Asked before a directory is opened, so an ignored one that cannot be listed does not fail
      // the build.
      if (ignore_ && ignore_->ignoresEntry(childSyncPath(node.Path, e.name),
                                           e.kind == LocalDir::Kind::Directory)) {
        continue;
      }
      if (e.kind == LocalDir::Kind::Directory) {
        if (shouldIgnoreDir(e.name)) continue;
        LocalDir child = QV_TRY(dir.openChild(e.name));
        LocalMerkleNode childNode = QV_TRY(build(child, childSyncPath(node.Path, e.name)));
        lines.push_back(fmt::format("d:{}:{}", e.name, childNode.MerkleHash));
        node.Children.push_back(std::move(childNode));
        continue;
      }
      // Everything else is a file; links are hashed through to their target.
      if (shouldIgnoreFile(e.name)) continue;
      // The returned pointer refers to fresh_, which the next file overwrites; the hash is
      // therefore copied into its line at once.
      if (const std::string* hash = contentHash(dir, node.Path, e)) {
        lines.push_back(fmt::format("f:{}:{}", e.name, *hash));
      }
    }

    // Sorting whole lines makes the hash independent of listing order and puts "d:" before "f:".
    // Sorting by name would differ: "f:a.b:" comes before "f:a:" because '.' is below ':'.
    std::sort(lines.begin(), lines.end());
    Sha256 sha;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The separator goes only between lines, so a directory with no included entries hashes the
      // empty input.
      if (i > 0) sha.update("\n");
      sha.update(lines[i]);
    }
    node.MerkleHash = sha.hexDigest();
    return node;
  }

 private:
  // The content hash of a file entry, or nullptr when it cannot be hashed.
  const std::string* contentHash(LocalDir& dir, const std::string& dirSyncPath,
                                 const LocalDir::Entry& e) {
    if (e.kind != LocalDir::Kind::Regular && e.kind != LocalDir::Kind::Symlink) return nullptr;
    if (known_ && known_(childSyncPath(dirSyncPath, e.name), fresh_)) return &fresh_;
    auto hash = hasher_.hashAt(dir.fd(), e.name, dir.path());
    if (!hash) return nullptr;
    fresh_ = std::move(*hash);
    return &fresh_;
  }

  const KnownHash known_;
  const IgnoreFile* ignore_;
  FileHasher hasher_;
  std::string fresh_;
};

// The returned function keeps the pointer, not a copy, so the map must outlive the build. A null
// map gives an empty function, which contentHash() tests before calling.
KnownHash lookupIn(const LocalFileHashes* known) {
  if (!known) return nullptr;
  return [known](const std::string& syncPath, std::string& hash) {
    const auto it = known->find(syncPath);
    if (it == known->end()) return false;
    hash = it->second;
    return true;
  };
}

// "/" followed by dirPath relative to rootDir; "/" for the root itself.
std::string relativeSyncPath(const std::string& rootDir, const std::string& dirPath) {
  // Purely lexical, so links are not resolved: root "/s" and directory "/s/./docs" give "docs",
  // then "/docs".
  std::string rel = std::filesystem::path(dirPath)
                        .lexically_normal()
                        .lexically_relative(std::filesystem::path(rootDir).lexically_normal())
                        .generic_string();
  if (rel.empty() || rel == ".") return "/";
  return "/" + rel;
}

}  // namespace

Result<LocalMerkleNode> buildLocalMerkleDir(const std::string& rootDir, const std::string& dirPath,
                                            const LocalFileHashes* known,
                                            const IgnoreFile* ignore) {
  LocalDir dir = QV_TRY(LocalDir::open(dirPath));
  return MerkleBuilder(lookupIn(known), ignore).build(dir, relativeSyncPath(rootDir, dirPath));
}

Result<LocalMerkleNode> BuildLocalMerkleTree(const std::string& syncDir,
                                             const LocalFileHashes* known,
                                             const IgnoreFile* ignore) {
  return buildLocalMerkleDir(syncDir, syncDir, known, ignore);
}

Result<LocalMerkleNode> BuildLocalMerkleTreeFrom(const std::string& syncDir, const KnownHash& known,
                                                 const IgnoreFile* ignore) {
  LocalDir dir = QV_TRY(LocalDir::open(syncDir));
  return MerkleBuilder(known, ignore).build(dir, relativeSyncPath(syncDir, syncDir));
}

void collectChanged(const LocalMerkleNode& local, const MerkleNode& remote,
                    std::vector<std::string>& changed) {
  // Equal hashes prune the whole subtree. Past this point at least one path is appended, here or
  // deeper.
  if (local.MerkleHash == remote.MerkleHash) return;

  std::unordered_map<std::string_view, const MerkleNode*> remoteByName;
  for (const MerkleNode& child : remote.Children)
    remoteByName[lastPathElement(child.Path)] = &child;
  std::unordered_map<std::string_view, const LocalMerkleNode*> localByName;
  for (const LocalMerkleNode& child : local.Children)
    localByName[lastPathElement(child.Path)] = &child;

  bool childDiffers = false;
  for (const LocalMerkleNode& child : local.Children) {
    auto it = remoteByName.find(lastPathElement(child.Path));
    if (it == remoteByName.end()) {
      changed.push_back(child.Path);
      childDiffers = true;
    } else if (it->second->MerkleHash != child.MerkleHash) {
      collectChanged(child, *it->second, changed);
      childDiffers = true;
    }
  }
  for (const MerkleNode& child : remote.Children) {
    std::string_view name = lastPathElement(child.Path);
    if (!localByName.contains(name)) {
      changed.push_back(remote.Path + "/" + std::string(name));
      childDiffers = true;
    }
  }
  // Reached with no differing child, the difference must lie in this directory's own files. If
  // /docs/a.txt and /docs/sub both changed, only the path below /docs is reported.
  if (!childDiffers) changed.push_back(local.Path);
}

std::vector<std::string> CollectChangedPaths(const LocalMerkleNode& local,
                                             const MerkleNode& remote) {
  std::vector<std::string> changed;
  collectChanged(local, remote, changed);
  return changed;
}

}  // namespace quorvel
