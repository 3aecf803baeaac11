// The local Merkle tree: one hash per directory of the sync directory, by
// the recipe the server uses for its folders, and the comparison with the
// server's tree that names the deepest directories that differ.
//
// A directory's hash is the SHA-256 (lower-case hex) of its lines sorted
// byte-wise and joined by "\n": "d:<name>:<hash>" per included subdirectory
// and "f:<name>:<content hash>" per included file, with the ignore rules of
// the scan (and the user's ignore file when given). It depends only on the
// names and contents below the directory.
//
// Thread-safe: no shared state. The builds return the first directory that
// cannot be listed as an error (the whole build fails); a file that cannot
// be hashed is left out silently. Results are plain values owned by the
// caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "synccore/local/diff.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

struct LocalMerkleNode {
  std::string Path;                       // sync path of the directory; "/" for the root
  std::string MerkleHash;                 // 64 lower-case hex characters
  std::vector<LocalMerkleNode> Children;  // included subdirectories, by name
};

// The node of dirPath and of every included directory below it. rootDir only
// serves to form the Path fields.
//
// `known`, when given, holds content hashes already computed in this cycle
// (normally the scan's result, keyed by sync path relative to rootDir): a
// file found there is not read again, so a scan followed by any number of
// Merkle builds hashes each file once. Files missing from it are hashed
// here. On an unchanged tree the result is the same with or without it.
// `ignore`, when given, leaves out what the scan with it leaves out.
Result<LocalMerkleNode> buildLocalMerkleDir(const std::string& rootDir, const std::string& dirPath,
                                            const LocalFileHashes* known = nullptr,
                                            const IgnoreFile* ignore = nullptr);
// The tree of the whole sync directory; its root has Path "/".
Result<LocalMerkleNode> BuildLocalMerkleTree(const std::string& syncDir,
                                             const LocalFileHashes* known = nullptr,
                                             const IgnoreFile* ignore = nullptr);

// A lookup of the content hash known for a sync path: writes it to hash
// and returns true, or returns false when none is known.
using KnownHash = std::function<bool(const std::string& syncPath, std::string& hash)>;
// BuildLocalMerkleTree with the known hashes given by a lookup rather than
// a map (an empty lookup knows none).
Result<LocalMerkleNode> BuildLocalMerkleTreeFrom(const std::string& syncDir, const KnownHash& known,
                                                 const IgnoreFile* ignore = nullptr);

// Appends to `changed` the paths of the deepest directories where the local
// and the server tree differ: a local-only directory by its Path, a
// server-only one as the server parent's Path + "/" + name, and a directory
// whose own files differ by its Path. Equal hashes append nothing.
void collectChanged(const LocalMerkleNode& local, const MerkleNode& remote,
                    std::vector<std::string>& changed);
std::vector<std::string> CollectChangedPaths(const LocalMerkleNode& local,
                                             const MerkleNode& remote);

}  // namespace quorvel
