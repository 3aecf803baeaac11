// The engine's answers to a sync asked for now and to a dry run.
#include "synccore/engine/engine.h"

namespace quorvel {

Result<> SyncEngine::syncNow(const std::atomic<bool>& cancelled) {
  if (status_.snapshot().paused) {
    return fail(Error("sync is paused; run 'quorvel resume' first"));
  }
  const uint64_t ticket = loop_.askForCycle("sync asked for");
  const std::optional<std::string> failure = loop_.awaitCycle(ticket, cancelled);
  if (!failure) return fail(Error("the daemon is stopping", Errc::stopped));
  if (!failure->empty()) return fail(Error(*failure));
  return {};
}

Result<DryRun> SyncEngine::dryRun() {
  // A cycle of its own beside the loop's: the state is read through its
  // getters, which the loop's writes do not tear; the hash cache and the
  // known directories belong to the loop's cycles, so every file is read
  // and no directory is made or forgotten.
  SyncCycle cycle({.api = *apiClient_,
                   .resolver = folderResolver_,
                   .store = stateStore_,
                   .executor = executor_,
                   .syncDir = syncDir_,
                   .clock = *options_.clock,
                   .stop = done_,
                   .readOnly = true});
  CycleListing listing = QV_TRY(cycle.list(folderIDs()));
  listing.input.stateLost = stateStore_.stateLost();
  return decideDryRun(listing.input);
}

}  // namespace quorvel
