#include "synccore/engine/one_shot.h"

#include <algorithm>
#include <utility>

#include "synccore/local/staging_folder.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// The cycles a one-shot sync runs at most.
constexpr int kMaxCycles = 3;

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

OneShotSync::OneShotSync(const EngineConfig& cfg, const EngineOptions& options)
    : cfg_(cfg),
      clock_(*options.clock),
      api_(NewAPIClient(withoutTrailingSlash(cfg.ServerURL), cfg.Token, options.http)),
      store_(cfg.SyncDir),
      hashes_(cfg.SyncDir),
      knownDirs_(cfg.SyncDir),
      resolver_(api_),
      executor_({.api = *api_,
                 .resolver = resolver_,
                 .store = store_,
                 .syncDir = cfg.SyncDir,
                 .clock = clock_,
                 .stop = stop_,
                 .hashes = &hashes_}),
      confirmDeletions_(options.confirmDeletions) {}

void OneShotSync::requestStop() {
  stop_.store(true);
  api_->Cancel();
}

Result<std::vector<std::string>> OneShotSync::folders() {
  if (!cfg_.FolderIDs.empty()) return cfg_.FolderIDs;
  return QV_TRY_WRAP(resolver_.Load(), "load folders");
}

void OneShotSync::loadLocal() {
  hashes_.Load();
  knownDirs_.Load();
  if (auto loaded = store_.Load(); !loaded) {
    // The cycle runs from whatever the store holds; a lost state deletes
    // nothing (the planner's SyncedBase::Lost).
    log::printf("Warning: could not load sync state: {}", loaded.error());
  }
}

CycleParts OneShotSync::cycleParts(bool readOnly) {
  return {.api = *api_,
          .resolver = resolver_,
          .store = store_,
          .executor = executor_,
          .syncDir = cfg_.SyncDir,
          .clock = clock_,
          .stop = stop_,
          .confirmDeletions = !readOnly && confirmDeletions_,
          .hashes = &hashes_,
          .knownDirs = &knownDirs_,
          .readOnly = readOnly};
}

Result<CycleReport> OneShotSync::syncOnce() {
  loadLocal();
  // What a process killed mid-download left behind; nothing else writes
  // such names, and no transfer runs yet.
  removeLeftoverDownloads(cfg_.SyncDir);
  store_.RemoveLeftoverTempFiles();
  const std::vector<std::string> ids = QV_TRY(folders());
  SyncCycle cycle(cycleParts(false));
  // A conflict leaves a copy here that the next cycle uploads, and a write
  // the server refused as changed meanwhile becomes a conflict in the next
  // one: the sync is done once a cycle leaves neither, or after a few.
  for (int round = 1;; ++round) {
    CycleListing listing = QV_TRY(cycle.list(ids));
    CycleWork work = cycle.plan(std::move(listing));
    const bool conflicts = std::any_of(
        work.plan.entries.begin(), work.plan.entries.end(), [](const PackedDiffEntry& e) {
          return e.Action == TTDiffConflict || e.Action == TTDiffKeepRemote;
        });
    const PlanOutcome outcome = executor_.runPlan(std::exchange(work.plan.actions, {}));
    cycle.record(work, outcome.entries);
    CycleReport report = QV_TRY(cycle.finish(std::move(work)));
    if (stop_.load()) return fail(Error("sync stopped before it was done", Errc::stopped));
    if (report.deletionsHeld) return fail(Error(report.heldReason));
    if ((!conflicts && report.remoteChanged.empty()) || round == kMaxCycles) return report;
  }
}

Result<DryRun> OneShotSync::dryRun() {
  loadLocal();
  const std::vector<std::string> ids = QV_TRY(folders());
  SyncCycle cycle(cycleParts(true));
  CycleListing listing = QV_TRY(cycle.list(ids));
  listing.input.stateLost = store_.stateLost();
  return decideDryRun(listing.input);
}

}  // namespace quorvel
