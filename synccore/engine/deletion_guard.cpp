/*
 * Counts the deletions a comparison planned per side, holds each count against the synced files
 * and words the message for a held cycle; both sides go through isMassDeletion, so one rule serves
 * both.
 */
#include "synccore/engine/deletion_guard.h"

#include <fmt/format.h>

namespace quorvel {

bool isMassDeletion(size_t deletions, size_t syncedFiles) {
  // 51 of 101 trips, since 102 > 101; 51 of 102 does not.
  return deletions > kMassDeletionMinFiles && deletions * 2 > syncedFiles;
}

bool DeletionCheck::localMass() const {
  return isMassDeletion(localDeletions, syncedFiles);
}

bool DeletionCheck::remoteMass() const {
  return isMassDeletion(remoteDeletions, syncedFiles);
}

std::string DeletionCheck::reason() const {
  std::string which;
  // The sides cross: a file is deleted locally because the server no longer has it, and the other
  // way round below.
  if (localMass()) {
    which =
        fmt::format("{} of {} synced files are gone from the server", localDeletions, syncedFiles);
  }
  if (remoteMass()) {
    if (!which.empty()) which += " and ";
    which += fmt::format("{} of {} synced files are gone from the sync directory", remoteDeletions,
                         syncedFiles);
  }
  return fmt::format(
      "mass deletion held back: {}; nothing was deleted ({} local and {} server deletions wait). "
      "If this is meant, run 'quorvel stop' and then 'quorvel start {}' once",
      which, localDeletions, remoteDeletions, kConfirmDeletionsOption);
}

DeletionCheck checkDeletions(const std::vector<ThreeTreeDiffEntry>& entries, size_t syncedFiles) {
  DeletionCheck check{.syncedFiles = syncedFiles};
  for (const ThreeTreeDiffEntry& e : entries) {
    if (e.Action == TTDiffDeleteLocal) ++check.localDeletions;
    if (e.Action == TTDiffDeleteRemote) ++check.remoteDeletions;
  }
  return check;
}

}  // namespace quorvel
