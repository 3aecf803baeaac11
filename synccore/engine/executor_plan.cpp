// Plan execution: the entries sorted into stages (local deletions, moves,
// local copies, batches of small files, the rest one by one), each stage a
// few entries at a time.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/parallel.h"
#include "base/syncpath.h"
#include "synccore/engine/batch_slices.h"
#include "synccore/engine/executor.h"
#include "synccore/local/contained_dir.h"
#include "synccore/log/logger.h"

namespace quorvel {

using namespace batch;  // the slices the batches share

namespace {

// Server folders made at once before the uploads that need them.
constexpr size_t kFoldersInFlight = 8;
// Moves under way at once: each is a request or two that sends no content.
constexpr size_t kMovesInFlight = 32;
// Local renames and copies under way at once.
constexpr size_t kLocalPlacementsInFlight = 4;

// An upload or a download paired with the deletion of the name its content
// comes from.
struct Move {
  DiffEntry* entry;
  DiffEntry* deletion;
};

}  // namespace

PlanOutcome Executor::runPlan(std::vector<DiffEntry> diffs) {
  return runPlan(std::move(diffs), PlanOptions{});
}

PlanOutcome Executor::runPlan(std::vector<DiffEntry> diffs, PlanOptions options) {
  PlanOutcome out;
  out.logFailures = options.logFailures;
  out.caller = options.caller;
  out.sink = options.sink;
  // The entries stay where they are; each list points into diffs.
  std::vector<DiffEntry*> localDeletions, smallUploads, smallDownloads, remaining, skipped;
  std::vector<DiffEntry*> copies;      // downloads of content another local file holds
  std::vector<Move> moved, movedHere;  // moved here (to register), moved elsewhere (to rename)
  {
    // A move's deletion is carried out by its move.
    std::unordered_map<std::string_view, DiffEntry*> deletions;
    for (DiffEntry& d : diffs) {
      if (d.Action == DiffDeleteLocal || d.Action == DiffDeleteRemote)
        deletions.emplace(d.Path, &d);
    }
    for (DiffEntry& d : diffs) {
      if (d.Source.empty() || (d.Action != DiffUpload && d.Action != DiffDownload)) continue;
      const auto it = deletions.find(d.Source);
      const DiffAction pairs = d.Action == DiffUpload ? DiffDeleteRemote : DiffDeleteLocal;
      if (it == deletions.end() || it->second->Action != pairs) continue;
      (d.Action == DiffUpload ? movedHere : moved).push_back({&d, it->second});
      deletions.erase(it);
    }
  }
  if (options.copiesFromSynced) findLocalCopies(diffs);
  std::set<const DiffEntry*> inMoves;
  for (const auto* list : {&moved, &movedHere}) {
    for (const Move& m : *list) inMoves.insert({m.entry, m.deletion});
  }
  // Whether each directory of an upload leads out of the sync directory,
  // found once per directory.
  std::map<std::string, bool> leavesSyncDir;
  const auto checkUpload = [&](const std::string& syncPath) -> Result<std::string> {
    SyncTarget target = QV_TRY(splitSyncTarget(syncDir_, syncPath));
    auto [it, fresh] = leavesSyncDir.try_emplace(target.relDir, false);
    if (fresh) {
      auto dir = ContainedDir::open(syncDir_, target.relDir, ContainedDir::Missing::Fail, syncPath);
      it->second = !dir && dir.error().is(Errc::outside_sync_dir);
    }
    if (it->second) return fail(traversalError(syncPath));
    return std::move(target.localPath);
  };
  for (DiffEntry& diff : diffs) {
    if (inMoves.contains(&diff)) continue;
    switch (diff.Action) {
      case DiffUpload: {
        auto localPath = checkUpload(diff.Path);
        if (!localPath) {
          log::printf("Skipping {}: {}", diff.Path, localPath.error());
          out.failed(diff, std::move(localPath).error());
          skipped.push_back(&diff);
          break;
        }
        // One look at the file sorts it and sizes it for the progress count.
        struct stat st;
        const bool found = ::stat(localPath->c_str(), &st) == 0;
        diff.LocalSize = found ? st.st_size : 0;
        if (found && st.st_size < kSmallFileThreshold) {
          smallUploads.push_back(&diff);
        } else {
          remaining.push_back(&diff);
        }
        break;
      }
      case DiffDownload:
        if (!diff.Source.empty()) {
          copies.push_back(&diff);
        } else if (diff.RemoteFile && diff.RemoteFile->Size >= 1 &&
                   diff.RemoteFile->Size < kSmallFileThreshold) {
          smallDownloads.push_back(&diff);
        } else if (options.batchUnknownSizes && (!diff.RemoteFile || diff.RemoteFile->Size == 0)) {
          smallDownloads.push_back(&diff);
        } else {
          remaining.push_back(&diff);
        }
        break;
      case DiffDeleteLocal:
        localDeletions.push_back(&diff);
        break;
      default:
        remaining.push_back(&diff);
    }
  }
  if (meter_) {
    int64_t bytes = 0;
    for (const DiffEntry& d : diffs) bytes += bytesOf(d);
    meter_->add(static_cast<int64_t>(diffs.size()), bytes);
  }
  for (DiffEntry* diff : skipped) ended({diff, 1});
  for (auto* small : {&smallUploads, &smallDownloads}) {
    if (small->size() >= options.minBatch) continue;
    remaining.insert(remaining.end(), small->begin(), small->end());
    small->clear();
  }
  {
    std::vector<DiffEntry*> others = remaining;
    for (const Move& m : movedHere) others.push_back(m.entry);
    prepareFolders(smallUploads, others);
  }
  const auto endMove = [&](const Move& m) {
    ended({m.entry, 1});
    ended({m.deletion, 1});
    DiffEntry* both[] = {m.entry, m.deletion};
    release(both);
  };
  // Local deletions go first: where the other side replaced a file by a
  // directory, the file stands in the way of the downloads into that
  // directory, and where it replaced a directory by a file, the directory
  // the deletions empty stands in the way of the file.
  for (DiffEntry* diff : localDeletions) {
    if (!stop_.load()) runLogged(*diff, out);
    ended({diff, 1});
    release({&diff, 1});
  }
  out.flush();
  // Files moved on the other side move here too; one that cannot (its old
  // name holds another content now) is deleted and fetched as usual.
  std::mutex fallbackMu;
  std::vector<DiffEntry*> fetch;  // guarded by fallbackMu: placements from here that failed
  runInParallel(moved.size(), kLocalPlacementsInFlight, out, [&](size_t n, PlanOutcome& out) {
    const Move& m = moved[n];
    if (stop_.load()) return;
    if (auto placed = moveLocalFile(*m.entry)) {
      out.done(*m.entry);
      out.done(*m.deletion);
      endMove(m);
      return;
    } else {
      log::debug("move not placed locally",
                 {{"module", "sync"}, {"path", m.entry->Path}, {"error", placed.error()}});
    }
    runLogged(*m.deletion, out);
    ended({m.deletion, 1});
    release({&m.deletion, 1});
    std::lock_guard lock(fallbackMu);
    fetch.push_back(m.entry);
  });
  runInParallel(copies.size(), kLocalPlacementsInFlight, out, [&](size_t n, PlanOutcome& out) {
    DiffEntry* d = copies[n];
    if (stop_.load()) return;
    if (auto copied = copyLocalFile(*d)) {
      out.done(*d);
      ended({&d, 1});
      release({&d, 1});
      return;
    } else {
      log::debug("content not copied locally",
                 {{"module", "sync"}, {"path", d->Path}, {"error", copied.error()}});
    }
    std::lock_guard lock(fallbackMu);
    fetch.push_back(d);
  });
  for (DiffEntry* d : fetch) {
    d->Source.clear();
    remaining.push_back(d);
  }
  for (const auto* list : {&smallDownloads, &remaining}) {
    for (const DiffEntry* diff : *list) {
      if (diff->Action == DiffDownload) clearEmptyDirectoryAt(diff->Path);
    }
  }
  // Files moved here are registered on the server by their content.
  runInParallel(movedHere.size(), kMovesInFlight, out, [&](size_t n, PlanOutcome& out) {
    const Move& m = movedHere[n];
    if (!stop_.load()) registerMove(*m.entry, *m.deletion, out);
    endMove(m);
  });
  if (!smallUploads.empty()) batchUploads(smallUploads, out);
  if (!smallDownloads.empty()) batchDownloads(smallDownloads, out);
  // Large transfers stream a few at a time; an entry not started when the
  // stop signal comes is not started at all.
  std::atomic<bool> cancelled{false};
  runInParallel(remaining.size(), kTransfersInFlight, out, [&](size_t n, PlanOutcome& out) {
    if (stop_.load()) {
      cancelled = true;
    } else {
      runLogged(*remaining[n], out);
    }
    ended({remaining[n], 1});
    release({&remaining[n], 1});
  });
  if (cancelled) log::printf("Sync cancelled");
  removeEmptiedDirectories();
  out.flush();
  return out;
}

void Executor::findLocalCopies(std::vector<DiffEntry>& diffs) const {
  std::unordered_map<std::string, std::vector<DiffEntry*>> wanted;  // content -> downloads
  for (DiffEntry& d : diffs) {
    if (d.Action == DiffDownload && d.Source.empty() && !d.RemoteHash.empty()) {
      wanted[d.RemoteHash].push_back(&d);
    }
  }
  if (wanted.empty() || store_.SyncedCount() == 0) return;
  // The paths the plan changes hold no content to copy while it runs.
  std::set<std::string_view> changing;
  for (const DiffEntry& d : diffs) {
    if (d.Action != DiffUpload) changing.insert(d.Path);
  }
  store_.ForEachSynced([&](const std::string& path, const NodeState& node) {
    const auto it = wanted.find(node.Hash);
    if (it == wanted.end() || changing.contains(path)) return;
    for (DiffEntry* d : it->second) d->Source = path;
    wanted.erase(it);
  });
}

void Executor::prepareFolders(std::span<DiffEntry* const> smallUploads,
                              std::span<DiffEntry* const> others) {
  // One file of each directory whose folder the uploads must resolve: the
  // server makes missing folders one request each, and uploads that waited
  // for them one at a time would wait for them all in turn.
  std::map<std::string, const std::string*> dirs;
  for (const auto* list : {&smallUploads, &others}) {
    for (const DiffEntry* d : *list) {
      if (d->Action != DiffUpload || (d->RemoteFile && !d->RemoteFile->FolderID.empty())) continue;
      dirs.try_emplace(pathDir(d->Path), &d->Path);
    }
  }
  if (dirs.size() < 2) return;
  std::vector<const std::string*> paths;
  for (const auto& [dir, path] : dirs) paths.push_back(path);
  // Failures are the uploads' own to report, when they resolve again.
  forEachInParallel(paths.size(), kFoldersInFlight, [&](size_t n) {
    if (stop_.load()) return;
    if (auto resolved = resolver_.Resolve(*paths[n]); !resolved) {
      log::debug("folder not prepared",
                 {{"module", "sync"}, {"path", *paths[n]}, {"error", resolved.error()}});
    }
  });
}

}  // namespace quorvel
