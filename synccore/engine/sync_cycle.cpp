#include "synccore/engine/sync_cycle.h"

#include <malloc.h>

#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "base/parallel.h"
#include "base/syncpath.h"
#include "synccore/engine/planner.h"
#include "synccore/local/exclude_rules.h"
#include "synccore/local/remote_path.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// The synced records of the state, walked rather than copied.
CycleView syncedView(const StateStore& store) {
  CycleView out;
  out.reserve(store.SyncedCount());
  store.ForEachSynced(
      [&](const std::string& path, const NodeState& node) { out.append(path, PackedNode(node)); });
  out.seal();
  return out;
}

// Paths the scan could not look at: unreadable files, and everything below
// a directory it could not list ("/" when the sync directory itself was
// unreadable). Such a path is absent from the scan without being deleted.
class Unreadable {
 public:
  explicit Unreadable(const std::vector<std::string>& skipped)
      : skipped_(skipped.begin(), skipped.end()) {}

  bool covers(std::string_view path) const {
    if (skipped_.empty()) return false;
    if (skipped_.contains("/")) return true;
    // The path itself, then each of its directories.
    for (size_t end = path.size(); end > 0 && end != std::string_view::npos;
         end = path.rfind('/', end - 1)) {
      if (skipped_.contains(std::string(path.substr(0, end)))) return true;
    }
    return false;
  }

  // Leaves the covered paths out of a view, so that the comparison neither
  // takes them as deleted locally nor overwrites what could not be read.
  void removeFrom(CycleView& view) const {
    if (skipped_.empty()) return;
    view.eraseIf([&](const CycleView::Entry& entry) { return covers(entry.path); });
  }

 private:
  std::set<std::string, std::less<>> skipped_;
};

// Uploads whose answer never came (lost on the way back, or the process
// killed first) but which the listing shows on the server with the content
// sent are synced: otherwise the file, removed here since, would look new on
// the server and come back, and an edit made since would look like a
// conflict. An upload that did not land is simply forgotten.
void adoptLandedUploads(StateStore& store, const CycleView& remoteView, CycleView& syncedView) {
  for (const auto& [path, hash] : store.TakeUnconfirmedUploads()) {
    const std::optional<NodeState> remote = remoteView.get(path);
    if (!remote || remote->Hash != hash) continue;
    const std::optional<NodeState> synced = syncedView.get(path);
    if (synced && synced->Hash == hash) continue;
    log::printf("Upload of {} reached the server unanswered; recording it as synced", path);
    store.MarkSynced(path, *remote);
    syncedView.set(path, *remote);
  }
}

void logDeletionCheck(const DeletionCheck& check, bool confirmed) {
  if (!check.holds()) return;
  if (!confirmed) {
    logHeldDeletions(check);
    return;
  }
  log::warn("mass deletion confirmed", {{"module", "sync"},
                                        {"local_deletions", check.localDeletions},
                                        {"remote_deletions", check.remoteDeletions},
                                        {"synced_files", check.syncedFiles}});
}

// Gives the memory freed so far back to the system. The threads share two
// heaps, and what one thread freed in the other heap (the listings made as
// the folders were loaded, the views) would otherwise stay with the process
// while this thread's heap grows.
void returnFreedMemory() {
  ::malloc_trim(0);
}

// Folders listed at once; each listing is a few requests in a row.
constexpr size_t kListingsInFlight = 4;

// The directories of the local tree, the sync directory itself included.
std::set<std::string> directoriesOf(const LocalMerkleNode& root) {
  std::set<std::string> out;
  const auto walk = [&](const auto& self, const LocalMerkleNode& node) -> void {
    out.insert(node.Path);
    for (const LocalMerkleNode& child : node.Children) self(self, child);
  };
  walk(walk, root);
  return out;
}

Error stoppedError() {
  return Error("sync cycle stopped", Errc::stopped);
}

}  // namespace

size_t forgetIgnoredRecords(StateStore& store, const IgnoreFile& ignore,
                            const std::vector<std::string>* paths) {
  if (ignore.empty()) return 0;
  std::vector<std::string> walked;
  if (!paths) {
    store.ForEachSynced([&](const std::string& path, const NodeState&) {
      if (ignore.ignores(path, false)) walked.push_back(path);
    });
    paths = &walked;
  }
  for (const std::string& path : *paths) store.DeleteFromAllTrees(path);
  if (!paths->empty()) {
    log::info("ignored paths forgotten", {{"module", "sync"}, {"paths", paths->size()}});
  }
  return paths->size();
}

SyncCycle::SyncCycle(CycleParts parts)
    : api_(parts.api),
      resolver_(parts.resolver),
      store_(parts.store),
      executor_(parts.executor),
      syncDir_(std::move(parts.syncDir)),
      clock_(parts.clock),
      stop_(parts.stop),
      deletionsConfirmed_(parts.confirmDeletions),
      hashes_(parts.hashes),
      knownDirs_(parts.knownDirs),
      readOnly_(parts.readOnly) {}

Result<CycleReport> SyncCycle::run(const std::vector<std::string>& folderIDs,
                                   std::map<std::string, FolderTree> listed) {
  CycleListing listing = QV_TRY(list(folderIDs, std::move(listed)));
  CycleWork work = plan(std::move(listing));
  const PlanOutcome outcome = executor_.runPlan(std::exchange(work.plan.actions, {}));
  record(work, outcome.entries);
  return finish(std::move(work));
}

Result<CycleListing> SyncCycle::list(const std::vector<std::string>& folderIDs,
                                     std::map<std::string, FolderTree> listed) {
  CycleListing out{.started = clock_.steadyNow()};
  log::info(readOnly_ ? "dry run started" : "sync cycle started", {{"module", "sync"}});
  // Every file is read once per cycle: the scan comes first, its files go
  // into the local view as they are found, and the local Merkle tree, built
  // once for all folders, takes its hashes from that view. The server's
  // Merkle trees are fetched meanwhile: the one waits on the disk, the
  // other on the network.
  std::vector<std::optional<Result<MerkleNode>>> remoteRoots(folderIDs.size());
  std::jthread fetcher([&] {
    forEachInParallel(folderIDs.size(), kListingsInFlight, [&](size_t i) {
      if (!stop_.load()) remoteRoots[i] = api_.GetMerkleTree(folderIDs[i]);
    });
  });
  ignore_ = loadSyncRules(syncDir_);
  // The trees listed as the folders were loaded give up their records
  // first, packed at a third of their size, before the scan adds its own.
  ListedFolders folders;
  std::set<std::string> foldersWithFiles;  // of the listings, as listed
  std::vector<std::vector<CycleView::Entry>> packed(folderIDs.size());
  std::vector<std::optional<FolderTree>> prefetched(folderIDs.size());
  for (size_t i = 0; i < folderIDs.size(); ++i) {
    if (auto it = listed.find(folderIDs[i]); it != listed.end()) {
      packed[i] = packFiles(it->second, folders, foldersWithFiles);
      prefetched[i] = std::move(it->second);
    }
  }
  listed.clear();
  returnFreedMemory();
  CycleInput& input = out.input;
  // Most of the files were there at the last sync.
  input.local.reserve(store_.SyncedCount());
  const LocalScan scan = scanLocalTreeInto(
      [&](const std::string& path, std::string hash) {
        input.local.append(path, PackedNode(hash, 0, 0, {}, false));
      },
      syncDir_, hashes_, &ignore_);
  input.local.seal();
  if (hashes_ && !readOnly_) {
    // Losing the cache costs only reading the files again.
    if (auto saved = hashes_->Save(); !saved) {
      log::warn("hash cache not saved", {{"module", "sync"}, {"error", saved.error()}});
    }
  }
  fetcher.join();
  // The folders are listed a few at a time (requests only); what the
  // listings bring is taken in on this thread, in the folders' order.
  std::vector<std::optional<FolderListing>> fetched(folderIDs.size());
  // The local directories, as the local tree found them; none known when
  // it could not be read.
  std::optional<std::set<std::string>> localDirs;
  {
    const auto known = [&](const std::string& path, std::string& hash) {
      const auto it = input.local.find(path);
      if (it == input.local.end()) return false;
      it->node.hash().read(hash);
      return true;
    };
    const Result<LocalMerkleNode> localRoot = BuildLocalMerkleTreeFrom(syncDir_, known, &ignore_);
    if (localRoot) localDirs = directoriesOf(*localRoot);
    const std::map<std::string, std::string> cachedHashes = store_.GetFolderMerkleHashes();
    forEachInParallel(folderIDs.size(), kListingsInFlight, [&](size_t i) {
      if (stop_.load() || !remoteRoots[i]) return;
      FolderListing listing = fetchFolderListing(folderIDs[i], std::move(*remoteRoots[i]),
                                                 localRoot, cachedHashes, prefetched[i]);
      if (!listing.tree) {
        log::printf("Merkle sync unavailable for {}, falling back to full sync: {}", folderIDs[i],
                    listing.tree.error());
        if (stop_.load()) return;
        listing.tree = prefetched[i] ? std::move(*prefetched[i]) : api_.GetFolderTree(folderIDs[i]);
      }
      prefetched[i].reset();
      fetched[i] = std::move(listing);
    });
  }

  std::vector<std::pair<FolderTree, bool>> listings;  // tree, whether the root folder's
  for (size_t i = 0; i < folderIDs.size(); ++i) {
    const std::string& folderID = folderIDs[i];
    if (stop_.load() || !fetched[i]) return fail(stoppedError());
    if (fetched[i]->merkleToCache)
      out.merkleToCache.push_back(std::move(*fetched[i]->merkleToCache));
    auto listed = std::move(fetched[i]->tree);
    if (!listed) return fail(wrapf(std::move(listed).error(), "get folder tree {}", folderID));
    // The folders are learnt from the very tree the files were listed from:
    // a subfolder the resolver did not know would give its files paths
    // outside it, and their real paths would look gone from the server.
    resolver_.Index(*listed);
    // A tree packed before has no records left.
    if (auto files = packFiles(*listed, folders, foldersWithFiles); !files.empty()) {
      packed[i] = std::move(files);
    }
    listings.emplace_back(std::move(*listed), resolver_.IsRootFolder(folderID));
  }
  fetched.clear();
  if (stop_.load()) return fail(stoppedError());

  // Paths a refused record may have meant take no part in this cycle: the
  // listing says nothing reliable about them.
  std::set<std::string> held;
  input.remoteFolderIDs = std::move(folders.ids);
  input.remote = remoteView(std::move(packed), input.remoteFolderIDs, held);
  input.synced = syncedView(store_);
  const Unreadable unreadable(scan.Skipped);
  for (CycleView* view : {&input.local, &input.remote, &input.synced}) {
    unreadable.removeFrom(*view);
    for (const std::string& path : held) view->erase(path);
    // Whatever the ignore file ignores stays as it is on both sides.
    if (ignore_.empty()) continue;
    view->eraseIf([&](const CycleView::Entry& e) {
      if (!ignore_.ignores(e.path, false)) return false;
      if (view == &input.synced) out.ignoredSynced.push_back(e.path);
      return true;
    });
  }
  if (readOnly_) return out;
  out.settled = settleClashes(input);
  {
    // The directories come after the whole listing, which tells where a
    // file has taken the place of a folder.
    std::set<std::string> filePaths;
    const auto fileAtFolder = [&](const auto& self, const FolderTree& t) -> void {
      const std::string p(withoutTrailingSlashes(t.Path));
      if (input.local.contains(p) || input.remote.contains(p)) filePaths.insert(p);
      for (const FolderTree& child : t.Children) self(self, child);
    };
    for (const auto& listing : listings) fileAtFolder(fileAtFolder, listing.first);
    FolderContext folderContext{.local = localDirs ? &*localDirs : nullptr};
    for (const auto& [tree, isRoot] : listings) {
      createLocalFolders(tree, isRoot, filePaths, &foldersWithFiles, &folderContext);
    }
    if (localDirs) {
      settleLocalOnlyDirs(*localDirs, folderContext);
      out.dirsBoth = std::move(folderContext.both);
      if (knownDirs_) {
        for (const std::string& dir : knownDirs_->all()) {
          if (!localDirs->contains(dir) && !folderContext.server.contains(dir)) {
            out.dirsGone.push_back(dir);
          }
        }
      }
    }
  }
  return out;
}

CycleWork SyncCycle::plan(CycleListing listing) {
  store_.EnsureThreeTrees();
  if (knownDirs_) {
    for (const std::string& dir : listing.dirsGone) knownDirs_->remove(dir);
    for (const std::string& dir : listing.dirsBoth) knownDirs_->add(dir);
  }
  for (const MerkleNode& node : listing.merkleToCache) cacheMerkleHashes(store_, node);
  for (const std::string& path : listing.settled) store_.DeleteFromAllTrees(path);
  forgetIgnoredRecords(store_, ignore_, &listing.ignoredSynced);
  CycleInput& input = listing.input;
  adoptLandedUploads(store_, input.remote, input.synced);
  // The confirmation given at start is for the first cycle that gets here.
  input.deletionsConfirmed = std::exchange(deletionsConfirmed_, false);
  input.stateLost = store_.stateLost();

  // The actions, with their server records, are made once the views are
  // gone: the two are the largest things a cycle holds.
  CycleWork work{.plan = planCycleEntries(input), .started = listing.started};
  CyclePlan& plan = work.plan;
  work.report = CycleReport{.deletions = plan.deletions,
                            .deletionsHeld = plan.deletionsHeld,
                            .heldReason = plan.heldReason};
  log::info("diff computed", {{"module", "sync"},
                              {"local_files", input.local.size()},
                              {"remote_files", input.remote.size()},
                              {"synced_files", input.synced.size()},
                              {"actions", plan.entries.size()}});
  logDeletionCheck(plan.deletions, input.deletionsConfirmed);
  // The plan holds what its records need: the views go before it is
  // carried out.
  const std::vector<std::string> remoteFolderIDs = std::move(input.remoteFolderIDs);
  listing = CycleListing{};
  returnFreedMemory();
  plan.actions = planActions(plan.entries, remoteFolderIDs, plan.moves);
  for (const PackedDiffEntry& entry : plan.entries) {
    if (entry.Action == TTDiffSyncedOnly || entry.Action == TTDiffBothDeleted) {
      recordOutcome(store_, entry.entry());
    }
  }
  noteUploadIntents(store_, plan.actions);
  return work;
}

void SyncCycle::record(CycleWork& work, const std::vector<EntryOutcome>& outcomes) {
  for (const EntryOutcome& o : outcomes) {
    const PackedDiffEntry& entry = work.plan.entries[o.entry];
    // A conflict whose copy is made leaves only its upload to the next try.
    if (o.copyKept && o.status != EntryOutcome::Status::Done)
      recordServerCopy(store_, entry.entry());
    if (o.status == EntryOutcome::Status::Done) {
      recordOutcome(store_, entry.entry(), o.version);
    } else if (o.status == EntryOutcome::Status::RemoteChanged) {
      work.report.remoteChanged.insert(entry.Path);
    }
  }
}

Result<CycleReport> SyncCycle::finish(CycleWork work) {
  const auto started = work.started;
  CycleReport report = std::move(work.report);
  work = CycleWork{};
  // The state read whole by this cycle's end: later cycles may delete again.
  if (store_.stateLost()) store_.ClearStateLost();
  // The journal holds every change; the snapshot is rewritten when due.
  QV_TRY_WRAP(store_.SnapshotDue() ? store_.Save() : store_.Commit(), "save state");
  if (knownDirs_) {
    // Losing the record costs only making removed folders again.
    if (auto kept = knownDirs_->Save(); !kept) {
      log::warn("known directories not saved", {{"module", "sync"}, {"error", kept.error()}});
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - started);
  log::info("sync cycle complete", {{"module", "sync"}, {"duration_ms", elapsed.count()}});
  return report;
}

}  // namespace quorvel
