// The guard against mass deletion. A server bug (an empty or partial
// listing), a wrong configuration or a sync directory that lost its
// contents makes a sync cycle see most files as deleted on one side; carried
// over, that would wipe them on the other side too. A deletion held back
// loses nothing and can be carried out later; a wrong one cannot be undone.
//
// The rule: a cycle's deletions are held back when, on either side, the
// files it would delete number more than kMassDeletionMinFiles and more than
// half of the synced files. Then the cycle deletes nothing on either side:
// the trip means that at least one view of this cycle is suspect, and the
// deletions of the other side were decided against the same synced state.
// The held paths keep their synced records, so every later cycle finds them
// again; the sync engine records the error status. The user confirms a
// deletion meant on purpose by starting the daemon with
// kConfirmDeletionsOption: the first cycle of that run that gets as far as
// its comparison carries out all its deletions; later cycles guard again.
//
// Pure functions of their arguments, but for logHeldDeletions, which writes
// log records: thread-safe, nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/engine/threetree.h"

namespace quorvel {

inline constexpr size_t kMassDeletionMinFiles = 50;
inline constexpr std::string_view kConfirmDeletionsOption = "--confirm-deletions";

// A cycle's planned deletions measured against the synced files.
struct DeletionCheck {
  size_t localDeletions = 0;   // files to delete in the sync directory (deleted on the server)
  size_t remoteDeletions = 0;  // files to delete on the server (deleted locally)
  size_t syncedFiles = 0;      // paths of the synced view the cycle compared with

  bool localMass() const;
  bool remoteMass() const;
  // Whether the cycle must hold back all of its deletions.
  bool holds() const { return localMass() || remoteMass(); }
  // Why, in one short line for the log, the error status and `status`'s
  // State line: how many files are gone on which side, out of how many, and
  // that nothing was deleted.
  std::string reason() const;
  // The short lines that follow reason() in the log: what carrying the
  // deletions out deletes where, how to carry them out, and how to keep
  // the files instead, or bring one back once deleted here (quorvel
  // restore). Each line is a sentence of its own.
  std::vector<std::string> advice() const;
};

// The line of `status` and the log that tells how to carry out held
// deletions.
inline constexpr std::string_view kConfirmDeletionsHint =
    "To carry it out: quorvel stop, then quorvel start --confirm-deletions";

// Writes the held deletions as WARN records of module "sync": reason(),
// with the counts as attributes, then each line of advice().
void logHeldDeletions(const DeletionCheck& check);

// Whether deleting `deletions` of `syncedFiles` synced files is a mass
// deletion: more than kMassDeletionMinFiles and more than half.
bool isMassDeletion(size_t deletions, size_t syncedFiles);

// Counts the deletions of a cycle's comparison. Only TTDiffDeleteLocal and
// TTDiffDeleteRemote delete a file; a conflict keeps the changed side, and a
// path gone on both sides only leaves the state.
DeletionCheck checkDeletions(const std::vector<ThreeTreeDiffEntry>& entries, size_t syncedFiles);

// Whether an entry is a deletion that the guard holds back.
inline bool isDeletion(ThreeTreeDiffAction a) {
  return a == TTDiffDeleteLocal || a == TTDiffDeleteRemote;
}

}  // namespace quorvel
