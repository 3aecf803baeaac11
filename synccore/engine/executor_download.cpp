// The batch downloads of a plan: small files fetched by content, many to a
// request, and put in place together.
#include <map>
#include <string>
#include <vector>

#include "synccore/engine/batch_slices.h"
#include "synccore/engine/executor.h"
#include "synccore/local/batch_placement.h"
#include "synccore/log/logger.h"

namespace quorvel {

using namespace batch;  // the slices the batches share

namespace {

constexpr size_t kBatchDownloadSlice = 50;

}  // namespace

void Executor::executeBatchDownloads(const std::vector<DiffEntry>& diffs, PlanOutcome& out) {
  // The batch works on pointers to non-const entries, so the const input is copied; the copy has
  // to live until batchDownloads returns.
  std::vector<DiffEntry> own = diffs;
  batchDownloads(pointersTo(own), out);
}

void Executor::batchDownloads(std::span<DiffEntry* const> diffs, PlanOutcome& out) {
  inSlices(diffs, kBatchDownloadSlice, out, &Executor::downloadSlice);
}

// Groups the slice by content hash, so content that several paths share is looked up once and
// placed at each of them. For A(h1), B(h2), C(h1), order is h1, h2; if only h1 arrives, A and C
// are placed together and B is fetched alone.
void Executor::downloadSlice(std::span<DiffEntry* const> slice, PlanOutcome& out) {
  std::vector<std::string> hashes;
  std::vector<std::string> order;  // each hash once, as first asked for
  std::map<std::string, std::vector<const DiffEntry*>> entries;
  for (const DiffEntry* dp : slice) {
    const DiffEntry& d = *dp;
    hashes.push_back(d.RemoteHash);
    auto& list = entries[d.RemoteHash];
    // An empty list means the hash is new, so this test must come before the push below.
    if (list.empty()) order.push_back(d.RemoteHash);
    list.push_back(&d);
  }

  auto contents = api_.BatchDownload(hashes);
  // A failed request sends the whole slice through runLogged one by one; the return keeps those
  // entries from being handled twice.
  if (!contents) {
    log::printf("Batch download failed, falling back: {}", contents.error());
    for (const DiffEntry* d : slice) runLogged(*d, out);
    return;
  }

  std::vector<std::string> missed;
  std::vector<const DiffEntry*> arrived;
  std::vector<ContentToPlace> items;
  for (const std::string& hash : order) {
    auto found = contents->find(hash);
    if (found == contents->end()) {
      missed.push_back(hash);
      continue;
    }
    // arrived and items grow in step: the loop over placed relies on index i meaning the same
    // entry in both.
    for (const DiffEntry* d : entries[hash]) {
      arrived.push_back(d);
      items.push_back({.syncPath = d->Path,
                       .content = found->second,
                       .expectedHash = d->RemoteHash,
                       .replaces = lastSyncedHashes(d->Path)});
    }
  }
  const auto placed = placeContents(syncDir_, items, keeperFor(VersionReason::Download));
  for (size_t i = 0; i < arrived.size(); ++i) {
    const DiffEntry& d = *arrived[i];
    if (!placed[i]) {
      const PlaceFailure& why = placed[i].error();
      switch (why.step) {
        case PlaceStep::Path:
          log::printf("Skipping {}: {}", d.Path, why.error);
          break;
        case PlaceStep::Directory:
          log::printf("Error creating dir for {}: {}", d.Path, why.error);
          break;
        case PlaceStep::Write:
          log::printf("Error writing {}: {}", d.Path, why.error);
          break;
      }
      // A placement failure is final here: the entry is reported as failed and not downloaded
      // singly, unlike a missed hash.
      out.failed(d, why.error);
      continue;
    }
    notePlaced(d.Path, *placed[i], d.RemoteHash);
    log::printf("Downloaded (batch): {}", d.Path);
    out.done(d);
  }
  for (const std::string& hash : missed) {
    // Each path downloads for itself, so two paths sharing a missed hash cost two downloads, and
    // one failing does not stop the other.
    for (const DiffEntry* d : entries[hash]) {
      log::printf("Batch download missed {}, falling back to individual", d->Path);
      auto r = downloadFile(*d);
      if (!r) {
        log::printf("Error downloading {}: {}", d->Path, r.error());
        out.failed(*d, std::move(r).error());
        continue;
      }
      out.done(*d);
    }
  }
}

}  // namespace quorvel
