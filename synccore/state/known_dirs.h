// The directories this device has known on both sides: in the sync
// directory and as a folder on the server.
//
// The server keeps a folder after its files are gone, and has no way to
// delete one; a sync cycle makes a local directory for every server folder.
// A directory removed here would come back empty at every cycle, and the
// old name of a renamed one too. So this device remembers the directories
// it has known: a server folder whose directory is absent here and that is
// known was removed here, and stays removed; one that is not known is new
// to this device and is made.
//
// Kept in <sync dir>/.quorvel/known_dirs.json, a JSON array of sync paths,
// beside the state file and in a file of its own so that the state file
// keeps its format. A file that cannot be read whole is taken as empty:
// every server folder is then made as new, as before this file existed.
//
// Thread-safe: one lock, taken inside each operation only.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/error.h"

namespace quorvel {

class KnownDirs {
 public:
  // The file of syncDir; nothing read yet.
  explicit KnownDirs(const std::string& syncDir);

  // Reads the file; a missing or damaged one leaves the set empty.
  void Load();
  // Writes the file atomically when the set changed since it was read or
  // written.
  Result<> Save();

  bool contains(const std::string& dir) const;
  // Adds dir and every directory above it (the sync directory itself
  // excepted); removes dir and everything below it.
  void add(const std::string& dir);
  void remove(const std::string& dir);
  // A copy of the set, in path order.
  std::set<std::string> all() const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::set<std::string> dirs_;
  bool dirty_ = false;
};

}  // namespace quorvel
