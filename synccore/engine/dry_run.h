// The dry run: what a full sync cycle would do now, decided from its
// listing and nothing written anywhere.
//
// A cycle whose parts are read-only (CycleParts::readOnly) lists; the
// planner decides on that listing as the cycle's plan step would
// (planCycleEntries); the result is told as one line per action. Paths
// whose state alone would change are no action. The two halves of a move
// are one line. Where the mass-deletion guard holds the deletions back,
// each deletion it holds is a line of its own, found by deciding once more
// as if the user had confirmed them.
//
// Pure functions of their arguments: thread-safe, nothing fails.
#pragma once

#include <string>
#include <vector>

#include "synccore/engine/planner.h"

namespace quorvel {

struct DryRunLine {
  enum class Kind { Upload, Download, DeleteHere, DeleteOnServer, Conflict, Move, HeldDeletion };
  Kind kind = Kind::Upload;
  std::string path;
  // A move: the path it leaves.
  std::string from;
};

struct DryRun {
  std::vector<DryRunLine> lines;  // in path order
  // Why the deletions are held back; empty when they are not.
  std::string heldReason;
};

// What a cycle with these views would do. input.deletionsConfirmed counts
// as it would for the cycle.
DryRun decideDryRun(const CycleInput& input);

// One line, without line break: the kind padded to a column, then the path
// ("upload               /docs/a.txt", "move                 /old -> /new").
std::string formatDryRunLine(const DryRunLine& line);

// The closing line: "Summary: 1 upload, 2 downloads, ... (nothing changed)",
// each kind that occurs counted, or "Summary: nothing to do (nothing
// changed)".
std::string dryRunSummary(const DryRun& run);

}  // namespace quorvel
