// Test fixture: the parts of one daemon run, built and wired as the engine
// builds them but without its threads, so that a test drives each part
// through its own header and sees the effect at once.
//
// Only tests include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "synccore/engine/engine.h"
#include "synccore/engine/engine_loop.h"
#include "synccore/engine/executor.h"
#include "synccore/engine/status.h"
#include "synccore/engine/sync_cycle.h"

namespace quorvel {

class EngineRig {
 public:
  // folderIDs: the folders a cycle walks; empty follows all of the user's
  // top-level folders, loaded when a cycle asks for them.
  EngineRig(const std::string& serverURL, const std::string& token, const std::string& syncDir,
            const EngineOptions& options, std::vector<std::string> folderIDs = {})
      : clock_(*options.clock),
        api_(NewAPIClient(serverURL, token, options.http)),
        store_(syncDir),
        hashes_(syncDir),
        knownDirs_(syncDir),
        resolver_(api_),
        status_(clock_),
        executor_({.api = *api_,
                   .resolver = resolver_,
                   .store = store_,
                   .syncDir = syncDir,
                   .clock = clock_,
                   .stop = stop_,
                   .hashes = &hashes_}),
        cycle_({.api = *api_,
                .resolver = resolver_,
                .store = store_,
                .executor = executor_,
                .syncDir = syncDir,
                .clock = clock_,
                .stop = stop_,
                .confirmDeletions = options.confirmDeletions,
                .hashes = &hashes_,
                .knownDirs = &knownDirs_}),
        loop_({.store = store_,
               .resolver = resolver_,
               .executor = executor_,
               .cycle = cycle_,
               .status = status_,
               .clock = clock_,
               .syncDir = syncDir,
               .retry = options.retry,
               .stop = stop_,
               .folders = [this](bool) -> Result<CycleFolders> {
                 std::map<std::string, FolderTree> listed = std::exchange(listed_, {});
                 if (!folderIDs_.empty()) return CycleFolders{.ids = folderIDs_};
                 return CycleFolders{.ids = QV_TRY(resolver_.Load()), .listed = std::move(listed)};
               },
               .workers = 0,
               .hashes = &hashes_,
               .knownDirs = &knownDirs_,
               .noteGather = std::chrono::milliseconds(0),
               .busyGather = std::chrono::milliseconds(0)}),
        folderIDs_(std::move(folderIDs)),
        syncDir_(syncDir) {}

  StateStore& stateStore() { return store_; }
  HashCache& hashCache() { return hashes_; }
  KnownDirs& knownDirs() { return knownDirs_; }
  FolderResolver& folderResolver() { return resolver_; }
  APIClient& apiClient() { return *api_; }
  Executor& executor() { return executor_; }
  SyncCycle& cycle() { return cycle_; }
  EngineLoop& loop() { return loop_; }
  StatusBoard& board() { return status_; }
  EngineStatus status() const { return status_.snapshot(); }

  // The stop signal, as Stop raises it.
  void raiseStop() { stop_.store(true); }

  // The folder trees as the server lists them now, which the next cycle
  // takes for its listing, as a daemon's first cycle takes the trees loaded
  // at its start (however much changed since).
  Result<> listNextCycleFromNow() {
    std::map<std::string, FolderTree> trees;
    if (auto ids = resolver_.Load(&trees); !ids) return fail(std::move(ids).error());
    listed_ = std::move(trees);
    return {};
  }

  // One sync cycle over the folders; fails like a daemon's cycle would show
  // it: with the held deletions' reason once everything else was done.
  Result<> initialSync() {
    std::vector<std::string> ids = folderIDs_;
    if (ids.empty()) ids = QV_TRY(resolver_.Load());
    const CycleReport report = QV_TRY(cycle_.run(ids));
    if (report.deletionsHeld) return fail(Error(report.heldReason));
    return {};
  }

  // A change handled at once: the event, then everything the loop has
  // ready, transfers included, on this thread.
  void onLocalChange(const std::string& absPath) {
    loop_.localChanged(absPath);
    loop_.runUntilIdle();
  }
  void onWSMessage(const WSMessage& msg) {
    loop_.notified(msg);
    loop_.runUntilIdle();
  }
  // Plan execution, as the sync cycle runs it: the paths that succeeded.
  // What every entry came to stays for lastOutcome(); nothing is recorded.
  std::set<std::string> executeBatchDiffs(const std::vector<DiffEntry>& plan) {
    const std::vector<DiffEntry> numbered = numberedCopy(plan);
    return succeeded(numbered, executor_.runPlan(numbered));
  }
  std::vector<std::string> executeBatchUploads(const std::vector<DiffEntry>& diffs) {
    const std::vector<DiffEntry> numbered = numberedCopy(diffs);
    PlanOutcome out;
    executor_.executeBatchUploads(numbered, out);
    const std::set<std::string> done = succeeded(numbered, std::move(out));
    return {done.begin(), done.end()};
  }
  std::vector<std::string> executeBatchDownloads(const std::vector<DiffEntry>& diffs) {
    const std::vector<DiffEntry> numbered = numberedCopy(diffs);
    PlanOutcome out;
    executor_.executeBatchDownloads(numbered, out);
    const std::set<std::string> done = succeeded(numbered, std::move(out));
    return {done.begin(), done.end()};
  }
  // The last outcome of path in the last plan executed above.
  std::optional<EntryOutcome> lastOutcome(const std::string& path) const {
    const auto it = lastOutcomes_.find(path);
    if (it == lastOutcomes_.end()) return std::nullopt;
    return it->second;
  }
  // The files of one folder by the Merkle-assisted listing.
  Result<std::vector<FileInfo>> merkleSyncFolder(const std::string& folderID) {
    const FolderTree tree =
        QV_TRY(cycle_.merkleListFolder(folderID, BuildLocalMerkleTree(syncDir_)));
    return SyncCycle::collectFiles(tree);
  }

  // Moves the clock on (a fake one) and does what became due: retries.
  void advance(std::chrono::nanoseconds d) {
    if (auto* fake = dynamic_cast<FakeClock*>(&clock_)) fake->advance(d);
    loop_.runUntilIdle();
  }

 private:
  static std::vector<DiffEntry> numberedCopy(const std::vector<DiffEntry>& plan) {
    std::vector<DiffEntry> out = plan;
    for (size_t i = 0; i < out.size(); ++i) out[i].Entry = static_cast<uint32_t>(i);
    return out;
  }
  std::set<std::string> succeeded(const std::vector<DiffEntry>& plan, PlanOutcome out) {
    lastOutcomes_.clear();
    std::set<std::string> done;
    for (EntryOutcome& o : out.entries) {
      const std::string& path = plan.at(o.entry).Path;
      if (o.status == EntryOutcome::Status::Done) done.insert(path);
      lastOutcomes_.insert_or_assign(path, std::move(o));
    }
    return done;
  }

  Clock& clock_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<APIClient> api_;
  StateStore store_;
  HashCache hashes_;
  KnownDirs knownDirs_;
  FolderResolver resolver_;
  StatusBoard status_;
  Executor executor_;
  SyncCycle cycle_;
  EngineLoop loop_;
  std::vector<std::string> folderIDs_;
  std::map<std::string, FolderTree> listed_;  // for the next cycle
  std::string syncDir_;
  std::map<std::string, EntryOutcome> lastOutcomes_;
};

}  // namespace quorvel
