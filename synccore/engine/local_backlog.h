// The changes made here that wait for the server, as far as the disk and
// the state tell without it.
//
// A cycle compares the local scan, the server's listing and the last
// synced state. Without the server (a daemon started offline, a cycle that
// could not list) the engine still knows two of the three: localBacklog
// plans every path by the local scan and the last synced state, with the
// server's file as last known (or as last synced), and keeps the paths the
// planner would carry out: files new or changed here, files deleted here,
// and those the server was last known to have changed. The engine counts
// them as pending until a cycle has compared everything.
//
// Thread-safe: reads the store through its own lock and the hash cache,
// which guards itself; keeps no state.
#pragma once

#include <string>
#include <vector>

#include "synccore/local/hash_cache.h"
#include "synccore/local/ignore_file.h"
#include "synccore/state/state.h"

namespace quorvel {

// The sync paths (in path order) that a cycle would transfer or delete,
// judged from a scan of syncDir (the hashes from cache where current) and
// store. Paths the scan had to skip, and anything below a directory it
// skipped, are not taken for deleted; nor is anything while the state is
// lost (store.stateLost()). ignore (may be nullptr) leaves out what it
// ignores, as the scan does.
std::vector<std::string> localBacklog(const std::string& syncDir, const StateStore& store,
                                      HashCache* cache, const IgnoreFile* ignore);

}  // namespace quorvel
