// A file and a directory of files at one path: the directory keeps the path
// and the file moves beside it under a conflict name, on both sides.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/syncpath.h"
#include "base/timefmt.h"
#include "synccore/engine/conflict.h"
#include "synccore/engine/planner.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/log/logger.h"

namespace quorvel {

std::vector<std::string> SyncCycle::settleClashes(CycleInput& input) {
  std::vector<std::string> settled;
  for (const std::string& path : findFileFolderClashes(input)) {
    if (stop_.load()) break;
    if (auto done = settleClash(path, input); !done) {
      log::warn("file and folder at the same path left as they are",
                {{"module", "sync"}, {"path", path}, {"error", done.error()}});
    } else {
      settled.push_back(path);
    }
  }
  return settled;
}

Result<> SyncCycle::settleClash(const std::string& path, CycleInput& input) {
  const std::optional<NodeState> local = input.local.get(path);
  const std::optional<NodeState> listed = input.remote.get(path);
  const bool onServer = listed.has_value();
  const std::shared_ptr<const FileInfo> record =
      onServer ? remoteRecord(path, *listed, input.folderOf(path)) : nullptr;
  // The name carries the file's time on the server, which every device
  // reads alike, so that they all move it to the same name; a file the
  // server never had takes its local time.
  std::chrono::system_clock::time_point t = clock_.now();
  const std::string localPath = QV_TRY(executor_.safeSyncPath(path));
  struct stat st;
  if (onServer) {
    if (auto updated = parseRfc3339(record->UpdatedAt)) t = *updated;
  } else if (::stat(localPath.c_str(), &st) == 0) {
    t = modificationTime(st);
  }

  std::string copy;
  // A name taken already keeps its entry.
  const auto addLocal = [&](const std::string& name, const NodeState& node) {
    if (!input.local.contains(name)) input.local.set(name, node);
  };
  if (local) {
    // The local file moves aside; its content goes up under the new name.
    for (int n = 1; n <= 100 && copy.empty(); ++n) {
      const std::string candidate = conflictPathAt(path, "file", t, n);
      if (!input.local.contains(candidate) && !input.remote.contains(candidate)) copy = candidate;
    }
    if (copy.empty()) return fail(errorf("no free conflict name for {}", path));
    const std::string copyPath = QV_TRY(executor_.safeSyncPath(copy));
    if (::rename(localPath.c_str(), copyPath.c_str()) != 0) {
      return fail(Error::fromErrno(fmt::format("move {} aside", path), errno));
    }
    addLocal(copy, *local);
    if (onServer && record->Hash != local->Hash) {
      // The server's version of the file is another one: it is kept too.
      const DiffEntry server{
          .Action = DiffDownload, .Path = path, .RemoteHash = record->Hash, .RemoteFile = record};
      const std::string second = QV_TRY(executor_.saveServerCopy(server, "file", t));
      addLocal(second, NodeState{.Hash = record->Hash});
    }
    input.local.erase(path);
  } else if (onServer) {
    const DiffEntry server{
        .Action = DiffDownload, .Path = path, .RemoteHash = record->Hash, .RemoteFile = record};
    copy = QV_TRY(executor_.saveServerCopy(server, "file", t));
    addLocal(copy, NodeState{.Hash = record->Hash});
  }
  if (onServer) {
    QV_TRY(executor_.deleteRemoteFile(DiffEntry{.Action = DiffDeleteRemote,
                                                .Path = path,
                                                .RemoteFile = record,
                                                .Version = record->Version}));
    input.remote.erase(path);
  }
  input.synced.erase(path);
  log::warn("file and folder at the same path; the file moved aside",
            {{"module", "sync"}, {"path", path}, {"copy", copy}});
  return {};
}

}  // namespace quorvel
