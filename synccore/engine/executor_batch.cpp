// The batch uploads of a plan: small files announced by content, many to a
// request, and sent inline.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "base/fileutil.h"
#include "base/parallel.h"
#include "base/syncpath.h"
#include "synccore/engine/batch_slices.h"
#include "synccore/engine/executor.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"

namespace quorvel {

using namespace batch;  // the slices the batches share

namespace {

constexpr size_t kHashCheckSlice = 500;
constexpr size_t kInlineUploadSlice = 50;

// One item of an inline upload as it was sent.
struct SentItem {
  size_t entry;  // index of its entry in the slice
  std::string folderID;
  std::string path;  // the path within the folder that was sent
};

// Whether the results show that a sent item was stored. A result's file
// record names the folder and the path within it, which tells apart items
// whose files share a name. Results whose record does not match what was
// sent are matched by file name only while that name is unique among the
// items sent, so one item's result can never count for another.
bool storedByResults(const SentItem& item, const std::string& syncPath,
                     const std::vector<SentItem>& sent,
                     const std::vector<const BatchInlineUploadResult*>& stored,
                     std::span<DiffEntry* const> slice) {
  for (const BatchInlineUploadResult* r : stored) {
    if (r->File->FolderID == item.folderID && r->File->Path == item.path) return true;
  }
  const std::string name = pathBase(syncPath);
  const auto sameName = std::count_if(sent.begin(), sent.end(), [&](const SentItem& s) {
    return pathBase(slice[s.entry]->Path) == name;
  });
  if (sameName != 1) return false;
  return std::any_of(stored.begin(), stored.end(), [&](const BatchInlineUploadResult* r) {
    return r->Path == syncPath || pathBase(r->Path) == name;
  });
}

// The sync path of the sent item that a result names by its path within
// the folder; that path itself when more than one sent item bears it.
std::string syncPathOfResult(const std::string& resultPath, const std::vector<SentItem>& sent,
                             std::span<DiffEntry* const> slice) {
  const SentItem* found = nullptr;
  for (const SentItem& item : sent) {
    if (item.path != resultPath) continue;
    if (found) return resultPath;
    found = &item;
  }
  return found ? slice[found->entry]->Path : resultPath;
}

}  // namespace

void Executor::executeBatchUploads(const std::vector<DiffEntry>& diffs, PlanOutcome& out) {
  std::vector<DiffEntry> own = diffs;
  batchUploads(pointersTo(own), out);
}

void Executor::batchUploads(std::span<DiffEntry* const> diffs, PlanOutcome& out) {
  // The hashes are asked for a slice at a time, a few slices at once, each
  // slice's list made for its request.
  const size_t checks = (diffs.size() + kHashCheckSlice - 1) / kHashCheckSlice;
  // Of each answer only what the server holds is kept.
  std::vector<std::vector<std::string>> held(checks);
  std::vector<std::optional<Error>> failed(checks);
  forEachInParallel(checks, kBatchesInFlight, [&](size_t n) {
    std::vector<std::string> hashes;
    for (const DiffEntry* d : sliceOf(diffs, n * kHashCheckSlice, kHashCheckSlice)) {
      hashes.push_back(d->LocalHash);
    }
    if (auto answer = api_.BatchHashCheck(hashes)) {
      held[n] = std::move(answer->Existing);
    } else {
      failed[n] = std::move(answer).error();
    }
  });
  for (const std::optional<Error>& error : failed) {
    if (!error) continue;
    log::printf("Batch hash check failed, falling back to individual uploads: {}", *error);
    for (const DiffEntry* d : diffs) runLogged(*d, out);
    ended(diffs);
    release(diffs);
    return;
  }
  std::set<std::string> existing;
  for (std::vector<std::string>& hashes : held) {
    existing.insert(std::make_move_iterator(hashes.begin()), std::make_move_iterator(hashes.end()));
  }
  held = {};

  std::vector<DiffEntry*> needUpload, known;
  for (DiffEntry* d : diffs) {
    (existing.contains(d->LocalHash) ? known : needUpload).push_back(d);
  }
  // Content the server holds already is registered without sending it.
  runInParallel(known.size(), kTransfersInFlight, out, [&](size_t n, PlanOutcome& out) {
    const DiffEntry& d = *known[n];
    log::printf("Hash exists (dedup): {}", d.Path);
    if (auto r = uploadFile(d); r) {
      out.done(d, *r);
    } else if (r.error().is(Errc::remote_changed)) {
      log::info("remote changed meanwhile", {{"module", "sync"}, {"path", d.Path}});
      out.remoteChanged(d);
    } else {
      log::printf("Error uploading (dedup) {}: {}", d.Path, r.error());
      out.failed(d, std::move(r).error());
    }
    ended({&known[n], 1});
    release({&known[n], 1});
  });

  // A few slices in flight at once: the server takes one while the next
  // travels. Each records its own outcome, merged at the end.
  inSlices(needUpload, kInlineUploadSlice, out, &Executor::uploadSlice);
}

void Executor::inSlices(std::span<DiffEntry* const> diffs, size_t width, PlanOutcome& out,
                        void (Executor::*carryOut)(std::span<DiffEntry* const>, PlanOutcome&)) {
  const size_t slices = (diffs.size() + width - 1) / width;
  runInParallel(slices, kBatchesInFlight, out, [&](size_t n, PlanOutcome& out) {
    const auto slice = sliceOf(diffs, n * width, width);
    if (!stop_.load()) (this->*carryOut)(slice, out);
    ended(slice);
    release(slice);
  });
}

void Executor::uploadSlice(std::span<DiffEntry* const> slice, PlanOutcome& out) {
  std::vector<InlineUploadItem> items;
  std::vector<SentItem> sent;
  // The files are read through their directory, opened (and verified) once
  // for the entries of one directory that follow each other.
  std::optional<Result<ContainedDir>> dir;
  std::string dirOf;  // the directory dir is, or failed to open
  for (size_t i = 0; i < slice.size(); ++i) {
    const DiffEntry& d = *slice[i];
    auto target = splitSyncTarget(syncDir_, d.Path);
    if (target && (!dir || dirOf != target->relDir)) {
      dir = ContainedDir::open(syncDir_, target->relDir, ContainedDir::Missing::Fail, d.Path);
      dirOf = target->relDir;
    }
    if (target && !*dir && dir->error().is(Errc::outside_sync_dir)) {
      target = fail(traversalError(d.Path));
    }
    if (!target) {
      log::printf("Skipping {}: {}", d.Path, target.error());
      out.failed(d, std::move(target).error());
      continue;
    }
    // The state is taken with the read: the user may remove the file while
    // the request is under way, and what was sent must be recorded all the
    // same.
    struct stat st;
    auto content = *dir ? readFileAt((**dir).fd(), target->name, target->localPath, &st)
                        : Result<std::string>(fail(dir->error()));
    if (!content) {
      log::printf("Error reading {} for inline upload: {}", d.Path, content.error());
      runLogged(d, out);
      continue;
    }
    auto folderID = folderIDFor(d);
    if (!folderID) {
      log::printf("Could not resolve folder for {}: {}", d.Path, folderID.error());
      out.failed(d, std::move(folderID).error());
      continue;
    }
    const int64_t baseVersion = d.RemoteFile ? d.Version : 0;
    std::string path = resolver_.StripFolderPrefix(d.Path, *folderID);
    items.push_back(makeInlineUploadItem(path, *folderID, *content, baseVersion, d.RemoteHash));
    sent.push_back({i, *folderID, std::move(path)});
  }
  if (items.empty()) return;

  // The body takes the contents over: the items go before the request.
  const size_t sentCount = items.size();
  auto results = api_.BatchInlineUpload(std::move(items));
  if (!results) {
    log::printf("Batch inline upload failed, falling back: {}", results.error());
    for (const DiffEntry* d : slice) runLogged(*d, out);
    return;
  }
  std::vector<const BatchInlineUploadResult*> stored;
  std::set<std::string> changed;  // sync paths the server refused as changed meanwhile
  std::map<std::string, std::string> itemErrors;  // result path -> error
  for (const BatchInlineUploadResult& r : *results) {
    if (r.Error == kRemoteChangedError) {
      const std::string path = syncPathOfResult(r.Path, sent, slice);
      log::info("remote changed meanwhile", {{"module", "sync"}, {"path", path}});
      changed.insert(path);
    } else if (!r.Error.empty()) {
      log::printf("Batch upload item {} failed: {}", r.Path, r.Error);
      itemErrors.emplace(r.Path, r.Error);
    } else if (r.File) {
      stored.push_back(&r);
    }
  }
  log::printf("Batch uploaded {}/{} files", stored.size(), sentCount);

  // Only items that were sent can have been stored by this request. One
  // the user removed since counts too: the server holds it now, and the
  // deletion on its way can only reach the server from a record.
  for (const SentItem& item : sent) {
    const DiffEntry& d = *slice[item.entry];
    if (storedByResults(item, d.Path, sent, stored, slice)) {
      out.done(d, (d.RemoteFile ? d.Version : 0) + 1);
    } else if (changed.contains(d.Path)) {
      out.remoteChanged(d);
    } else {
      const auto error = itemErrors.find(item.path);
      out.failed(
          d, Error(error != itemErrors.end() ? error->second
                                             : fmt::format("{} not stored by the batch", d.Path)));
    }
  }
}

}  // namespace quorvel
