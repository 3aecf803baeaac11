// Snapshots of the three places a synced file lives: a client's sync
// directory, the server's listing and a client's synced tree in its state
// file. Each is a map from sync path ("/docs/a.txt") to content hash, files
// only, so that the checker can compare them with plain equality.
//
// LocalScanner caches hashes by (inode, size, mtime, ctime) so that polling a
// directory with a 200 MiB file in it many times a second stays cheap. One
// scanner per directory and thread; the free functions keep no state.
// Failures are returned as errors, never thrown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::e2e {

// Sync path -> content hash.
using Tree = std::map<std::string, std::string>;

struct LocalSnapshot {
  Tree files;
  // Every directory the daemon syncs ("/docs", "/docs/empty"), empty or not.
  std::set<std::string> dirs;
  // Leftovers of interrupted writes in the state directory (".quorvel-dl-*"
  // download files and their records, ".sync_state_*.tmp" files) or in the
  // user's place (".quorvel-dl-*.tmp" downloads beside their targets).
  std::vector<std::string> strays;
};

class LocalScanner {
 public:
  // Every file the daemon syncs (its ignore rules apply), with its hash,
  // and every such directory.
  LocalSnapshot scan(const std::string& syncDir);

 private:
  struct Cached {
    ino_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    std::string hash;
  };
  std::map<std::string, Cached> cache_;
};

// The SHA-256 of a file's content, read in pieces.
Result<std::string> hashFileContent(const std::string& path);

// The server's files of the account behind token: every top-level folder's
// tree, flattened to sync paths (files of the root folder keep their path,
// the others get their folder's path in front).
Result<Tree> serverTree(const std::string& serverURL, const std::string& token);

// The synced tree of syncDir's state (snapshot and journal), directory
// entries left out. No state at all is an empty tree.
Result<Tree> syncedTree(const std::string& syncDir);

// The sync path a conflict copy was made from ("/d/a (conflict - remote -
// 2025-03-07 14:05:09.042).txt" -> "/d/a.txt"), or nullopt for other names.
std::optional<std::string> conflictOrigin(const std::string& path);

// Lines describing where two trees differ, one per path, with hashes shown
// by name(hash).
std::vector<std::string> describeDifferences(
    const Tree& a, const std::string& aName, const Tree& b, const std::string& bName,
    const std::function<std::string(const std::string&)>& name);

}  // namespace quorvel::e2e
