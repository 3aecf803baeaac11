/*
 * Counts a sync cycle's planned deletions per side, judges each side against the number of synced
 * files, and words the result for the log. checkDeletions fills a DeletionCheck, whose reason and
 * advice are then derived from its counts alone. Both texts assume that at least one side is a
 * mass deletion, so holds() has to be asked first.
 */
#include "synccore/engine/deletion_guard.h"

#include <fmt/format.h>

#include "synccore/log/logger.h"

namespace quorvel {

bool isMassDeletion(size_t deletions, size_t syncedFiles) {
  // Both bounds are strict: 50 of 50 passes, 51 of 102 passes (102 > 102 fails), 51 of 101 is held
  // (102 > 101).
  return deletions > kMassDeletionMinFiles && deletions * 2 > syncedFiles;
}

bool DeletionCheck::localMass() const {
  return isMassDeletion(localDeletions, syncedFiles);
}

bool DeletionCheck::remoteMass() const {
  return isMassDeletion(remoteDeletions, syncedFiles);
}

std::string DeletionCheck::reason() const {
  std::string gone;
  // The counts cross over: remoteDeletions are files missing here, localDeletions files missing on
  // the server.
  if (remoteMass() && localMass()) {
    gone = fmt::format("{} of {} files gone here, {} from the server", remoteDeletions, syncedFiles,
                       localDeletions);
  } else if (remoteMass()) {
    gone = fmt::format("{} of {} synced files gone here", remoteDeletions, syncedFiles);
  } else {
    gone = fmt::format("{} of {} synced files gone from the server", localDeletions, syncedFiles);
  }
  return fmt::format("mass deletion held back: {}; nothing deleted", gone);
}

std::vector<std::string> DeletionCheck::advice() const {
  std::vector<std::string> lines;
  if (remoteMass() && localMass()) {
    lines = {"Carried out, the files gone here go from the server and your other devices,",
             "and the files gone from the server go from this device."};
  } else if (remoteMass()) {
    lines = {"Carried out, it deletes them on the server and on your other devices."};
  } else {
    lines = {"Carried out, it deletes them on this device too."};
  }
  // The hint is a string_view, which converts to std::string only explicitly, hence emplace_back.
  lines.emplace_back(kConfirmDeletionsHint);
  // Separate ifs, so that a check with both sides over the limit gets both ways back.
  if (remoteMass()) {
    lines.emplace_back(
        "To get them back: the server still has them; put them back here as they were.");
  }
  if (localMass()) {
    lines.emplace_back(
        "To keep them: this device still has them; copy them out of the sync directory.");
    // Sync keeps what it deletes here as versions (version_store.h).
    lines.emplace_back("Carried out, quorvel restore <path> brings back a file this device kept.");
  }
  return lines;
}

void logHeldDeletions(const DeletionCheck& check) {
  log::warn(check.reason(), {{"module", "sync"},
                             {"local_deletions", check.localDeletions},
                             {"remote_deletions", check.remoteDeletions},
                             {"synced_files", check.syncedFiles}});
  for (const std::string& line : check.advice()) log::warn(line, {{"module", "sync"}});
}

DeletionCheck checkDeletions(const std::vector<ThreeTreeDiffEntry>& entries, size_t syncedFiles) {
  DeletionCheck check{.syncedFiles = syncedFiles};
  for (const ThreeTreeDiffEntry& e : entries) {
    // isDeletion names the same two actions; keep them in step, or deletions would be held without
    // being counted.
    if (e.Action == TTDiffDeleteLocal) ++check.localDeletions;
    if (e.Action == TTDiffDeleteRemote) ++check.remoteDeletions;
  }
  return check;
}

}  // namespace quorvel
