// What the executor's batch transfers share: how many batches go at once,
// and how a plan's entries are cut into slices carried out side by side.
// Internal to the executor's files.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "base/parallel.h"
#include "synccore/engine/executor.h"

namespace quorvel::batch {

// Batch requests under way at once, in each direction.
inline constexpr size_t kBatchesInFlight = 4;
// Single transfers (large files, conflicts, deletions) under way at once.
inline constexpr size_t kTransfersInFlight = 3;

// Gives up what the entries hold (their texts, the server's record) once
// they are carried out: a plan's records go as its slices are done.
inline void release(std::span<DiffEntry* const> diffs) {
  for (DiffEntry* d : diffs) {
    [[maybe_unused]] const DiffEntry gone = std::move(*d);
  }
}

// Pointers to the entries of diffs, for the batches to work on.
inline std::vector<DiffEntry*> pointersTo(std::vector<DiffEntry>& diffs) {
  std::vector<DiffEntry*> to;
  to.reserve(diffs.size());
  for (DiffEntry& d : diffs) to.push_back(&d);
  return to;
}

// The entries [start, start + width) of diffs, or fewer at its end.
inline std::span<DiffEntry* const> sliceOf(std::span<DiffEntry* const> diffs, size_t start,
                                           size_t width) {
  return diffs.subspan(start, std::min(width, diffs.size() - start));
}

// Calls fn(n, outcome) for n in [0, count), at most width at a time, each
// with an outcome of its own that goes to out's sink as soon as fn returns,
// or is merged into out at the end when out has none.
inline void runInParallel(size_t count, size_t width, PlanOutcome& out,
                          const std::function<void(size_t, PlanOutcome&)>& fn) {
  std::vector<PlanOutcome> outcomes(
      count, PlanOutcome{.logFailures = out.logFailures, .caller = out.caller, .sink = out.sink});
  forEachInParallel(count, width, [&](size_t n) {
    fn(n, outcomes[n]);
    outcomes[n].flush();
  });
  for (PlanOutcome& o : outcomes) out.merge(std::move(o));
}

}  // namespace quorvel::batch
