// What one path needs now, and what its transfer left: the engine loop's
// decisions for live changes. The decision itself is the planner's.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/ignore_rules.h"
#include "base/timefmt.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/engine/planner.h"
#include "synccore/local/diff.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// What is at a sync path on disk now.
struct OnDisk {
  std::optional<NodeState> file;  // a file, with its observation
  bool directory = false;         // a directory (no file either)
};

// The path as it is on disk now, or an error when it cannot be looked at.
// A file whose cached hash is current is not read.
// ours: the file a download of this engine placed at path, when nothing but
// its taking the name (rename or link) was reported since; a file with its stamp still
// holds what was placed.
Result<OnDisk> observe(const std::string& absPath, const std::string& path, HashCache* cache,
                       const PlacedFile* ours) {
  const auto before = std::chrono::system_clock::now();
  struct stat st;
  if (::stat(absPath.c_str(), &st) != 0) {
    // ENOTDIR: a directory above the path was replaced by a file, so the
    // path is gone as surely as with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return OnDisk{};
    return fail(Error::fromErrno("stat " + absPath, errno));
  }
  if (S_ISDIR(st.st_mode)) return OnDisk{.directory = true};
  std::optional<std::string> known;
  if (ours && S_ISREG(st.st_mode) && stampOf(st) == ours->stamp) known = ours->hash.str();
  if (!known && cache && S_ISREG(st.st_mode)) known = cache->Lookup(path, stampOf(st));
  auto hash = known ? Result<std::string>(*known) : hashFile(absPath);
  if (!hash) {
    if (hash.error().is(std::errc::no_such_file_or_directory)) return OnDisk{};
    return fail(std::move(hash).error());
  }
  if (cache && !known && S_ISREG(st.st_mode)) cache->Put(path, stampOf(st), *hash, before);
  return OnDisk{.file = NodeState{.Hash = *hash,
                                  .Size = st.st_size,
                                  .Mtime = formatRfc3339(modificationTime(st))}};
}

// The log line of a failed transfer, by what it was for.
void logFailure(const JobResult& done, const Error& err) {
  const std::string& path = done.path;
  switch (done.diff.Action) {
    case DiffUpload:
      log::printf("Upload error for {}: {}", path, err);
      return;
    case DiffDownload:
      log::printf("Download error: {}", err);
      return;
    case DiffConflict:
      if (!done.entry.LocalState) {
        log::printf("Download error for conflict resolution {}: {}", path, err);
      } else if (!done.entry.RemoteState) {
        log::printf("Upload error for conflict resolution {}: {}", path, err);
      } else if (done.fromLocal) {
        log::printf("Conflict handling error for {}: {}", path, err);
      } else {
        log::printf("Conflict handling error: {}", err);
      }
      return;
    case DiffDeleteRemote:
      log::printf("Remote delete failed for {}: {}", path, err);
      return;
    case DiffDeleteLocal:
      log::printf("Error syncing {}: {}", path, err);
      return;
  }
}

// The bytes a transfer moves, for the progress shown to the user.
int64_t bytesOf(const DiffEntry& diff, const std::string& absPath) {
  if (diff.Action == DiffUpload || (diff.Action == DiffConflict && diff.RemoteHash.empty())) {
    struct stat st;
    return ::stat(absPath.c_str(), &st) == 0 ? st.st_size : 0;
  }
  return diff.RemoteFile ? diff.RemoteFile->Size : 0;
}

void logConflict(const ThreeTreeDiffEntry& entry, bool fromLocal) {
  if (!entry.LocalState) {
    log::printf("Conflict: local deleted but remote edited {}", entry.Path);
  } else if (!entry.RemoteState) {
    log::printf("Conflict: remote deleted but local edited {}", entry.Path);
  } else if (fromLocal) {
    log::printf("Conflict detected for {} (local and remote both changed)", entry.Path);
  } else {
    log::printf("Conflict detected for {} (remote changed while local edited)", entry.Path);
  }
}

}  // namespace

void EngineLoop::Impl::finish(const std::string& path) {
  work.erase(path);
}

void EngineLoop::Impl::judge(const std::string& path) {
  PathWork& w = work.at(path);
  const bool localEvent = std::exchange(w.local, false);
  const bool onlyNamed = localEvent && !std::exchange(w.written, false);
  const auto placed = placedByUs.find(path);
  const PlacedFile* ours = onlyNamed && placed != placedByUs.end() ? &placed->second : nullptr;
  const std::optional<RemoteNote> note = w.remote;
  std::optional<NodeState> synced = p.store.GetSyncedState(path);

  // The server tells every channel of the user, this one included: a
  // notification of the content last synced (this side's own upload coming
  // back) needs nothing, not even a look at the disk.
  if (!localEvent && w.failures == 0 && note && !note->deleted && synced &&
      synced->Hash == note->hash) {
    finish(path);
    return;
  }

  const std::string absPath = p.syncDir + path;
  auto observed = observe(absPath, path, p.hashes, ours);
  if (localEvent && placed != placedByUs.end()) placedByUs.erase(placed);
  if (!observed) {
    log::debug("path not readable", {{"module", "sync"}, {"path", path}});
    finish(path);
    return;
  }
  const std::optional<NodeState>& local = observed->file;
  if (local) {
    p.store.SetLocalState(path, *local);
  } else {
    p.store.DeleteLocalState(path);
  }

  std::optional<NodeState> remote;
  if (note) {
    if (note->deleted) {
      p.store.DeleteRemoteState(path);
    } else {
      remote = NodeState{.Hash = note->hash, .Version = note->version};
      p.store.SetRemoteState(path, *remote);
    }
  } else {
    // Without news from the server its file is the one last known there,
    // or the synced one.
    remote = p.store.GetRemoteState(path);
    if (!remote) remote = synced;
  }
  // An upload whose answer never came, which the server holds now: synced.
  if (!synced && remote) {
    if (auto sent = p.store.UnconfirmedUpload(path); sent && *sent == remote->Hash) {
      log::printf("Upload of {} reached the server unanswered; recording it as synced", path);
      p.store.MarkSynced(path, *remote);
      synced = remote;
      dirty = true;
    }
  }

  if (!local && !observed->directory && localEvent) {
    log::printf("Local delete detected: {}", path);
  }
  if (!local && !observed->directory && !synced && !p.store.GetFileState(path)) {
    // A directory deleted or moved away takes its synced files with it, and
    // the watcher reports only the directory: a cycle finds them all at once
    // (and the mass-deletion guard counts them). An upload whose answer
    // never came may have reached the server: the cycle finds out from the
    // listing and carries the deletion if it did.
    if (p.store.HasSyncedFilesBelow(path)) wantCycle("directory removed: " + path, false);
    if (p.store.UnconfirmedUpload(path)) {
      wantCycle("removed before its upload was answered: " + path, false);
    }
  }

  const std::optional<ThreeTreeDiffEntry> entry =
      planPath(path, {.local = local, .remote = remote, .synced = synced});
  if (!entry) {
    finish(path);
    return;
  }
  busy = true;
  if (observed->directory && entry->Action == TTDiffDownload) {
    // A file from the server where a directory stands here: the cycle moves
    // the file aside, on both sides.
    wantCycle("file and folder at the same path: " + path, false);
    finish(path);
    return;
  }
  if (entry->Action == TTDiffSyncedOnly || entry->Action == TTDiffBothDeleted) {
    recordOutcome(p.store, *entry);
    dirty = true;
    finish(path);
    return;
  }

  const bool fromLocal = localEvent || !note;
  if (local && localEvent && entry->Action != TTDiffDownload) {
    log::printf("Local change detected: {}", path);
  }
  if (entry->Action == TTDiffConflict) logConflict(*entry, fromLocal);
  std::optional<DiffEntry> diff = actionFor(*entry);
  if (diff->Action == DiffDownload) {
    // A directory replaced by a file elsewhere: the deletions of its files
    // have left it empty here.
    p.executor.clearEmptyDirectoryAt(path);
  }

  p.status.setStatus(StatusSyncing);
  const int64_t bytes = bytesOf(*diff, absPath);
  if (p.meter) p.meter->add(1, bytes);
  w.inFlight = true;
  ++inFlight;
  JobResult job{.path = path,
                .entry = *entry,
                .diff = std::move(*diff),
                .fromLocal = fromLocal,
                .bytes = bytes,
                .noteSeq = w.noteSeq};
  noteUploadIntents(p.store, {&job.diff, 1});
  pool.submit([this, job = std::move(job)]() mutable {
    job.result = p.executor.run(job.diff);
    post({.kind = Inbound::Done, .done = std::make_unique<JobResult>(std::move(job))});
  });
}

void EngineLoop::Impl::takePlaced() {
  for (PlacedFile& f : p.executor.takePlaced()) {
    // Known to the next scan, and to events that tell more than the rename
    // (such as a listing of a directory the watcher had not seen), as long
    // as the file's stamp shows no write since.
    if (p.hashes) p.hashes->Put(f.path, f.stamp, f.hash.str());
    // The path is the key only: the record's own copy is left empty.
    std::string path = std::move(f.path);
    placedByUs.insert_or_assign(std::move(path), std::move(f));
  }
}

void EngineLoop::Impl::applyDone(JobResult& done) {
  --inFlight;
  takePlaced();
  if (p.meter) p.meter->done(1, done.bytes);
  auto it = work.find(done.path);
  if (it == work.end()) return;
  PathWork& w = it->second;
  w.inFlight = false;
  if (!done.result) {
    failed(w, done);
    return;
  }
  recordOutcome(p.store, done.entry, *done.result);
  p.status.clearPathError(done.path);
  dirty = true;
  if (done.path == childSyncPath("/", kIgnoreFileName)) refreshIgnore();
  if (done.diff.Action == DiffDeleteRemote && done.fromLocal) {
    log::printf("Remote deleted: {}", done.path);
  }
  if (w.failures > 0) errorShown = false;
  w.failures = 0;
  if (w.noteSeq == done.noteSeq) w.remote.reset();
  if (!w.local && !w.remote) {
    finish(done.path);
  } else {
    markReady(done.path);
  }
}

void EngineLoop::Impl::failed(PathWork& w, const JobResult& done) {
  const Error& err = done.result.error();
  if (err.is(Errc::stopped) || p.stop.load()) return;  // the next start finds it
  p.status.setPathError(done.path, err);
  if (err.is(Errc::remote_changed)) {
    // The server's file changed since the comparison: a fresh one decides,
    // keeping both versions where both changed.
    log::info("remote changed meanwhile", {{"module", "sync"}, {"path", done.path}});
    wantCycle("remote changed meanwhile: " + done.path, false);
    finish(done.path);
    return;
  }
  ++w.failures;
  const bool permanent = isPermanentFailure(err);
  if (permanent || w.failures == p.retry.quickTries + 1) logFailure(done, err);
  if (permanent || w.failures > p.retry.quickTries) {
    // Past the quick tries the failure is the user's to see, for as long
    // as it lasts.
    p.status.setError(err);
    errorShown = true;
  }
  if (permanent) {
    finish(done.path);
    return;
  }
  if (w.local || w.noteSeq != done.noteSeq) {
    // A newer change came in meanwhile: it replaces the failed work.
    w.failures = 0;
    markReady(done.path);
    return;
  }
  const auto wait = retryDelay(p.retry, w.failures);
  logRetry(p.retry, w.failures, wait, err);
  w.retryAt = p.clock.steadyNow() + wait;
  timers.emplace(*w.retryAt, done.path);
}

}  // namespace quorvel
