// Looking at the paths of a set of changes on disk: the I/O the engine loop
// hands to a worker before it decides the set.
//
// Each path is looked up once (following links, as the scan does; a link
// that is not synced, unsynced_link.h, is told apart and warned about); a
// file's
// content hash is taken, in this order, from the file a download of this
// engine placed there (when nothing but its taking the name was reported
// since and its stamp is unchanged), from the hash cache, from the cached
// hash of a path of the same set that is gone and whose file this one is
// (the same inode, size and modification time: a rename), and else by
// reading it. Files that would take long to read (beyond the set's read
// budget) are left for a read of their own, so that one large file holds up
// no other path.
//
// Thread-safe: no shared state but the hash cache, which guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/engine/executor.h"
#include "synccore/local/hash_cache.h"
#include "synccore/state/state.h"

namespace quorvel {

struct ObserveRequest {
  std::string path;                  // the sync path
  std::optional<PlacedFile> placed;  // a download of this engine that took the name, if only that
};

// What is at a path on disk now.
struct Observation {
  std::string path;
  std::optional<NodeState> file;  // a file, with its hash, size and time
  bool directory = false;         // a directory (no file either)
  std::optional<Error> error;     // it could not be looked at
  bool deferred = false;          // a file left for a read of its own
  // A symbolic link that is not synced (why), to be left alone like a path
  // that could not be looked at.
  std::optional<std::string_view> notSynced;
  // A file with more than one link: its inode, which its other names share
  // (a write through one name changes them all, and is reported for one).
  std::optional<uint64_t> linkedInode;
};

// Looks at every path below syncDir, in order; an observation for each.
// Reads at most readBudget bytes of content in all (files beyond it are
// deferred; 0 reads whatever it takes). New hashes go to cache (may be
// nullptr).
std::vector<Observation> observePaths(const std::string& syncDir,
                                      const std::vector<ObserveRequest>& requests, HashCache* cache,
                                      int64_t readBudget);

}  // namespace quorvel
