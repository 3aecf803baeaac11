// Folder hashes for the Merkle endpoints, by the same recipe as the client's
// local tree: a directory's hash is the SHA-256 of its sorted lines
// "d:<name>:<hash>" (subdirectories) and "f:<name>:<content hash>" (files),
// joined by single line feeds. Names that the client never syncs (its
// skipped directory names and ignored file names) are left out the same way,
// so equal content gives equal hashes on both sides.
//
// A folder's directory holds its subfolders and its files; a file whose path
// within the folder has several elements ("/sub/a.txt") sits in a directory
// "sub" below it, shared with a subfolder of that name.
//
// The endpoints answer FolderHashes, the folder nodes of the hashed tree;
// Store keeps them per requested folder (MerkleCache).
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/store.h"

namespace quorvel::devserver {

// One directory of the hashed tree.
struct MerkleDir {
  std::string folderId;  // empty for a directory that is no folder of its own
  std::string path;      // the folder's path
  std::map<std::string, std::unique_ptr<MerkleDir>> dirs;
  std::map<std::string, std::string> files;  // name -> content hash
  std::string hash;                          // set by hashTree()
};

// The tree of `root` (one of folders) with every folder and file below it.
std::unique_ptr<MerkleDir> buildMerkleTree(const Folder& root, const std::vector<Folder>& folders,
                                           const std::vector<FileRecord>& files);

// Computes the hash of every directory of the tree; returns the root's.
const std::string& hashTree(MerkleDir& dir);

// A folder's node of a hashed tree, with the nodes of its subfolders. The
// hash of a subfolder is that of its directory in this tree, which also
// holds the files of folders above it whose paths lead into it.
struct FolderHashes {
  std::string folderId;
  std::string path;
  std::string hash;
  bool skipped = false;                // a name the client never syncs: no part of the hash
  std::vector<FolderHashes> children;  // by name
};

// The hashed folder nodes of the tree of `root` (one of folders) with every
// folder and file below it.
FolderHashes hashFolders(const Folder& root, const std::vector<Folder>& folders,
                         const std::vector<FileRecord>& files);

}  // namespace quorvel::devserver
