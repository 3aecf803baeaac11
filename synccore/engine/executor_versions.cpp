// The executor's two points where sync is about to lose local content: a
// download replacing a file, and a local deletion of a file the server
// deleted. Both keep the old content in the version store first; keeping
// never stops the sync, and it records nothing in the sync state.
#include <fmt/format.h>

#include "synccore/engine/executor.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

void logKeepFailure(std::string_view path, const Error& error) {
  log::warn("version not kept",
            {{"module", "sync"}, {"path", std::string(path)}, {"error", error.message()}});
}

}  // namespace

void Executor::initKeepers() {
  if (!versions_ || !versions_->enabled()) return;
  const auto keeper = [this](VersionReason reason) -> KeepReplaced {
    return [this, reason](const ContainedDir& dir, const std::string& name,
                          std::string_view syncPath, std::string_view arriving) {
      const std::vector<std::string> synced = lastSyncedHashes(std::string(syncPath));
      const std::string hash = synced.empty() ? std::string() : synced.front();
      // The same content arriving again replaces nothing worth keeping.
      if (hash == arriving) return;
      if (auto kept = versions_->keep(dir, name, syncPath, hash, arriving, reason); !kept) {
        logKeepFailure(syncPath, kept.error());
      }
    };
  };
  keepDownloaded_ = keeper(VersionReason::Download);
  keepConflicted_ = keeper(VersionReason::Conflict);
}

const KeepReplaced* Executor::keeperFor(VersionReason reason) const {
  const KeepReplaced& k = reason == VersionReason::Conflict ? keepConflicted_ : keepDownloaded_;
  return k ? &k : nullptr;
}

void Executor::keepDeleted(const ContainedDir& dir, const std::string& name,
                           const DiffEntry& diff) {
  if (!versions_ || !versions_->enabled()) return;
  const std::vector<std::string> synced = lastSyncedHashes(diff.Path);
  const std::string hash = synced.empty() ? std::string() : synced.front();
  if (auto kept = versions_->keep(dir, name, diff.Path, hash, "", VersionReason::Deleted); !kept) {
    logKeepFailure(diff.Path, kept.error());
  }
}

}  // namespace quorvel
