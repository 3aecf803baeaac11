// One sync cycle without a daemon: the parts a daemon builds for its
// cycles (engine.cpp), without the watcher, the notification channel and
// the loop, for a command that syncs once, or tells what a sync would do,
// and exits.
//
// A one-shot sync loads the state, the hash cache and the known
// directories, loads the user's top-level folders and runs one cycle
// (sync_cycle.h) on the caller's thread. A dry run does the same with
// read-only parts and decides on the listing (dry_run.h): the state files,
// the sync directory and the server stay as they were. The caller keeps
// any daemon from running meanwhile (cli/daemon_lock.h).
//
// One call at a time, on one thread; the stop signal may be raised from
// any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/engine/dry_run.h"
#include "synccore/engine/engine.h"
#include "synccore/engine/executor.h"
#include "synccore/engine/sync_cycle.h"

namespace quorvel {

class OneShotSync {
 public:
  // Builds the parts for a configuration (cfg.FolderIDs empty: all of the
  // user's top-level folders). Reads nothing from disk or the network.
  OneShotSync(const EngineConfig& cfg, const EngineOptions& options = {});
  OneShotSync(const OneShotSync&) = delete;
  OneShotSync& operator=(const OneShotSync&) = delete;

  // Runs one full cycle and saves; once more (up to three in all) while a
  // cycle made conflict copies, which the next one uploads, or had writes
  // refused as changed meanwhile. Fails with "load folders: %w", with the
  // cycle's own failures (SyncCycle::run), and, once everything else was
  // done and saved, with the guard's reason when deletions were held back,
  // and with Errc::stopped when the stop signal came (what was done before
  // it recorded and saved).
  Result<CycleReport> syncOnce();
  // What syncOnce would do now. Fails with "load folders: %w" or as the
  // cycle's listing does; writes nothing.
  Result<DryRun> dryRun();

  // Ends a cycle under way at its next step (SyncCycle).
  void requestStop();

 private:
  // The folders to walk: those configured, else the user's top-level ones.
  Result<std::vector<std::string>> folders();
  // The state, the hash cache and the known directories as saved; a state
  // that cannot be read is the cycle's as in a daemon (nothing deleted).
  void loadLocal();
  // The parts of a cycle over this sync's engine parts; readOnly for a dry
  // run, which writes nothing.
  CycleParts cycleParts(bool readOnly);

  EngineConfig cfg_;
  Clock& clock_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<APIClient> api_;
  StateStore store_;
  HashCache hashes_;
  KnownDirs knownDirs_;
  FolderResolver resolver_;
  Executor executor_;
  bool confirmDeletions_;
};

}  // namespace quorvel
