// Moves: a file gone from one name and the same content under another name
// are one file moved, not a deletion and a new file.
//
// On the side where the user moved it, the plan holds a deletion for the
// server (the old name) and an upload of content the server holds already
// (the new name): the upload registers the content without sending it and
// the old name is deleted after it. On the other side the plan holds a local
// deletion and a download of content that this device holds: the local file
// is renamed, not fetched. A download of content that some other local file
// holds (a copy made elsewhere, a file the plan keeps) is placed from a
// copy of that file, verified by its hash. Neither half of a move is a
// deletion for the mass-deletion guard.
//
// Pure functions of their arguments: thread-safe, nothing fails.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "synccore/engine/sync_cycle_view.h"
#include "synccore/engine/threetree.h"

namespace quorvel {

struct PlanMoves {
  // Plan entry index -> the local path whose content it takes
  // (DiffEntry::Source), in index order: for an upload, the path it was
  // moved from; for a download, the file placed there.
  std::vector<std::pair<uint32_t, std::string>> sources;
  // The deletions that are the other half of a move.
  std::set<uint32_t> pairedDeletions;
};

// The moves among a plan's entries (in path order, as ComputePackedDiff
// gives them). Each deletion pairs with at most one upload or download of
// its content, one of the same file name first. A download that pairs with
// no deletion takes its content from a file of the local view that holds it,
// when there is one.
PlanMoves findMoves(const std::vector<PackedDiffEntry>& entries, const CycleView& local);

}  // namespace quorvel
