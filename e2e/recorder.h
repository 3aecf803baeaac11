// The workload's hands: every change a test makes in a client's sync
// directory goes through a Recorder, which does it the way a user would
// (in place, no atomic tricks) and remembers every content version written,
// so that the checker can tell which versions must survive.
//
// The no-loss rule it feeds: a version written on a side stays owed until a
// user on some side overwrites, deletes or moves it away while looking at it
// (the recorder reads what is on that side's disk just before each change,
// so a version that side never received is not superseded by it; replacing
// a conflict copy supersedes the version of its origin that it held). Every
// owed version must be found at its path or in a conflict copy of it.
//
// A rename carries what it moves: the versions that the renaming side had on
// disk are owed at their new path (a conflict copy made at the old path
// before the rename still counts; the version back at the old path does
// not), and a version written below a renamed directory on any side before
// the rename, which that side had not yet received, may end under either
// name. Never the other way round: content written after the rename, or
// below a directory never renamed, has one place.
//
// Thread-safe: one mutex guards the record, so a workload may drive several
// clients from several threads. Operations return the file system's error;
// a failed operation records nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel::e2e {

class Client;

// (sync path, content hash)
using Version = std::pair<std::string, std::string>;

class Recorder {
 public:
  // Creates or overwrites the file at path (a sync path), parents included.
  Result<> write(const Client& client, const std::string& path, std::string_view content);
  // The same for a big file: size bytes of pattern repeated, written in
  // pieces without holding the whole file in memory.
  Result<> writePattern(const Client& client, const std::string& path, int64_t size,
                        std::string_view pattern);
  // Removes a file, or a directory with everything below it.
  Result<> remove(const Client& client, const std::string& path);
  Result<> mkdir(const Client& client, const std::string& path);
  // Renames a file or a directory; the target must not exist.
  Result<> rename(const Client& client, const std::string& from, const std::string& to);

  // The versions that must survive.
  std::set<Version> owed() const;
  // Where version v may be found: its path; for every directory above it
  // that a user renamed after v was written there, the path that rename
  // gives it (renames of the renamed directory followed too); and, when a
  // rename made v, the places of the version it moved. A version found at
  // a place other than a path it is owed at may still be one a user
  // replaced there (superseded()).
  std::vector<std::string> places(const Version& v) const;
  // Whether content found at a path may be there: the workload wrote it at
  // that path, or at a path that places() leads to it.
  bool mayBeAt(const Version& found) const;
  // Whether a user change replaced or removed this version on some side.
  bool superseded(const Version& v) const;
  // A readable name of a content hash for messages: the text itself when it
  // is short and printable, else its size and hash prefix.
  std::string nameOf(const std::string& hash) const;
  // Every operation in order, one line each.
  std::vector<std::string> journal() const;

 private:
  // A user's rename of a directory: what was below `from` may be below `to`.
  struct DirectoryRename {
    uint64_t seq = 0;
    std::string from, to;
  };

  // These take mu_ already held.
  // places(), with the places before a rename that made v only if before.
  std::vector<std::string> placesLocked(const Version& v, bool before) const;
  void supersedeLocked(const Client& client, const std::string& path);
  // The version at path, and at the origins of path when it is a conflict
  // copy, is no longer owed.
  void supersedeVersionLocked(const std::string& path, const std::string& hash);
  void addLocked(const Client& client, const std::string& path, const std::string& hash,
                 std::string label, const std::string& what);

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::set<Version> owed_;
  std::map<Version, uint64_t> written_;  // -> the operation that first wrote it
  std::set<Version> superseded_;
  std::vector<DirectoryRename> renames_;      // in the order they were made
  std::map<Version, Version> movedFrom_;      // a rename's version -> the one it moved
  uint64_t seq_ = 0;                          // operations so far
  std::map<std::string, std::string> names_;  // hash -> readable name
  std::vector<std::string> journal_;
};

}  // namespace quorvel::e2e
