// The checksums of the state snapshots, in a file of their own beside them.
//
// A snapshot whose bytes changed after it was written (garbage that still
// reads as a state, or a file cut where a value ends) must not be taken
// for the state. The journal names each snapshot's SHA-256 in its marks,
// but a cut journal loses them; this file names them too, so that one
// damaged file never leaves a sound snapshot unrecognised. It is
// <state dir>/sync_state.sha256, in the form sha256sum reads and writes
// ("<hex digest>  <file name>" a line), which readers of the state file
// that do not know it never look at.
//
// Not thread-safe: the state store calls it under its own lock. Reading
// skips lines it cannot read; writing replaces the file atomically.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// File name -> lower-case hex SHA-256.
using SnapshotSumMap = std::map<std::string, std::string>;

// The text of sums, one line a file in name order.
std::string encodeSnapshotSums(const SnapshotSumMap& sums);
// The sums a text names; lines without a 64-digit hex digest, two spaces
// and a name are skipped.
SnapshotSumMap decodeSnapshotSums(std::string_view text);

class SnapshotSums {
 public:
  // The checksum file beside the state file at statePath.
  explicit SnapshotSums(const std::string& statePath);

  const std::string& path() const { return path_; }

  // The sums the file names; none when it is missing or unreadable.
  SnapshotSumMap Read() const;
  // Replaces the file by these sums atomically (flushed, like the snapshot).
  Result<> Write(const SnapshotSumMap& sums) const;

 private:
  std::string path_;
};

}  // namespace quorvel
