// The executor: carries out plan records (transfers, conflicts, deletions,
// batches) against the server and the sync directory, and tells what each
// came to (outcome.h).
//
// Its collaborators are the API client, the folder resolver, the sync
// directory and the state store, which it only reads (the content a name
// held when last synced, which a placement may replace); it knows nothing
// of the engine that drives it and writes no state: the plan's owner
// records the outcomes. Every local file operation begins with the
// path-safety check (safeSyncPath): a path that would lead out of the sync
// directory fails with "path traversal detected: %s" and
// Errc::outside_sync_dir.
//
// Thread-safety: the single operations (run and the ones below it) may run
// on several threads at once for different paths; the collaborators guard
// their own data. runPlan runs on one thread at a time. Failures are error
// values; runPlan logs each one with its path and goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/engine/outcome.h"
#include "synccore/engine/status.h"
#include "synccore/engine/threetree.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/hash_cache.h"
#include "synccore/local/staged_file.h"
#include "synccore/local/version_store.h"
#include "synccore/remote/api.h"
#include "synccore/remote/folder_resolver.h"
#include "synccore/state/packed_node.h"
#include "synccore/state/state.h"

namespace quorvel {

// Files below this size travel in batches (hash check, inline upload,
// batch download).
inline constexpr int64_t kSmallFileThreshold = 65536;

struct ExecutorParts {
  APIClient& api;
  FolderResolver& resolver;
  StateStore& store;
  std::string syncDir;
  Clock& clock;  // times recorded in the state and in conflict names
  // Raised when the engine stops: runPlan starts no further entry.
  const std::atomic<bool>& stop;
  // Told of every entry of a plan as it starts and ends; may be nullptr.
  TransferMeter* meter = nullptr;
  // The hashes of files as last read, which spare reading the source of a
  // move again; nullptr reads it.
  const HashCache* hashes = nullptr;
  // Keeps what a download replaces and what a deletion from the server
  // removes (version_store.h); nullptr keeps nothing.
  VersionStore* versions = nullptr;
};

// A file a download gave its name, as it was right then: a watcher event
// for it that reports nothing but that rename needs no read of the content.
struct PlacedFile {
  std::string path;
  FileStamp stamp;
  HashText hash;  // a content hash in its 32 bytes
};

class Executor {
 public:
  explicit Executor(ExecutorParts parts);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // One entry by its action: uploadFile, downloadFile, handleConflict,
  // deleteLocalFile or deleteRemoteFile; the operation's result, with the
  // version an upload stored (0 for the other actions).
  Result<int64_t> run(const DiffEntry& diff);

  // How runPlan goes about a plan.
  struct PlanOptions {
    // A failed entry is logged "Error syncing %s: %v"; off when the owner
    // tells the user itself.
    bool logFailures = true;
    // Small files travel in batches when at least this many go the same
    // way; fewer go one by one (a single edit as a single upload, with its
    // text delta).
    size_t minBatch = 1;
    // A download whose size the plan does not know (a notification tells
    // none) goes in a batch too; one that turns out too large for a batch
    // is fetched alone (APIClient::BatchDownload).
    bool batchUnknownSizes = false;
    // Takes the outcomes as each entry or slice ends, from the plan's
    // threads; what it took is not in the result. nullptr: all in the result.
    const OutcomeSink* sink = nullptr;
    // A download without a source looks for a synced file of its content
    // to copy (findLocalCopies): for a plan of a few paths, whose planner
    // saw none of the others. A cycle's planner saw every local file.
    bool copiesFromSynced = false;
    // Caller::Live leaves out the lines its owner logs itself: "Deleted
    // remote: %s" (the owner logs "Remote deleted: %s"), the "remote delete
    // %s: " before a remote deletion's failure, and the WARN records of a
    // conflict over a file deleted on one side.
    Caller caller = Caller::Cycle;
  };
  // A whole plan; an outcome for every entry that ends (outcome.h). Local
  // deletions go first (they clear the way for directories and files of
  // the same names), then moves and local copies (moves.h), then uploads of
  // files under kSmallFileThreshold and downloads of server files of 1 byte
  // up to that size in batches, then the rest one by one in plan order. An
  // upload whose path is unsafe is logged "Skipping %s: %v" and fails. Once
  // the stop signal is up no further entry starts ("Sync cancelled").
  PlanOutcome runPlan(std::vector<DiffEntry> diffs);
  PlanOutcome runPlan(std::vector<DiffEntry> diffs, PlanOptions options);

  // --- single operations ----------------------------------------------

  // The local path of a sync path inside the sync directory, or the refusal.
  Result<std::string> safeSyncPath(const std::string& relPath) const;
  // Whole upload (announced by hash: deduplicated, or sent), after a text
  // delta where the server holds an earlier version of a text file; the
  // version the server stored.
  Result<int64_t> uploadFile(const DiffEntry& diff);
  Result<int64_t> uploadFileWithDelta(const DiffEntry& diff);
  // Whether the first 8 KiB of an open file hold no NUL byte.
  static bool isLocalTextFile(int fd);
  // Downloads through a temporary file; never replaces a local file whose
  // content is not the last synced one (a local edit made since the plan).
  Result<> downloadFile(const DiffEntry& diff);
  // Both changed: the server's version goes beside the local file under a
  // conflict name (unless a conflict copy there holds it already, left by
  // an earlier try) and the local version goes to the server. Without a
  // remote hash (deleted there) the local file is uploaded; without a local
  // file (deleted here) the server's is downloaded. The version an upload
  // stored; 0 after a download. copyKept (may be nullptr) is set once the
  // server's version is kept beside the local file, so that a caller whose
  // upload then failed knows what is left: the upload. A conflict over a
  // deleted file is logged as a WARN record for Caller::Cycle only.
  Result<int64_t> handleConflict(const DiffEntry& diff, bool* copyKept = nullptr,
                                 Caller caller = Caller::Cycle);
  // The sync path of a conflict copy (named for label) beside diff.Path
  // that holds diff.RemoteHash, if there is one. Fails when the directory
  // cannot be listed.
  Result<std::optional<std::string>> findServerCopy(const DiffEntry& diff,
                                                    const std::string& label) const;
  // Puts the server's content of diff.RemoteHash beside diff.Path under the
  // conflict name for label and t (numbered when the name is taken by
  // something else) and returns the copy's sync path. Records nothing: the
  // copy is a new local file to the next comparison.
  Result<std::string> saveServerCopy(const DiffEntry& diff, const std::string& label,
                                     std::chrono::system_clock::time_point t);
  // The state was lost and the sides differ: once the server's version is
  // here whole, the local file moves beside it under the conflict name for
  // "local" (numbered when taken) and the server's takes its name. Nothing
  // is replaced that is not kept; fails like downloadFile.
  Result<> keepServerVersion(const DiffEntry& diff);
  // Removes the local file unless it holds an edit made since the last
  // sync (a file already gone counts as removed), and notes the
  // directories above it as vacated.
  Result<> deleteLocalFile(const DiffEntry& diff);
  // Deletes the server's file, only in the version this side saw. For
  // Caller::Cycle logs "Deleted remote: %s" and fails with "remote delete
  // %s: %w"; for Caller::Live logs nothing and fails with the request's
  // error as it is.
  Result<> deleteRemoteFile(const DiffEntry& diff, Caller caller = Caller::Cycle);

  // --- moves (moves.h) -------------------------------------------------

  // A download whose content the local file diff.Source holds and loses:
  // that file is renamed to diff.Path once its content is verified to be
  // diff.RemoteHash, never over a local edit at diff.Path. Fails, changing
  // nothing, when the source holds other content or cannot be moved.
  Result<> moveLocalFile(const DiffEntry& diff);
  // A download whose content the local file diff.Source holds and keeps:
  // placed from a copy of it, verified by hash, as a download would be.
  Result<> copyLocalFile(const DiffEntry& diff);
  // A file moved here: the upload at its new name (registered by its
  // content, which the server holds), then the deletion of its old name on
  // the server; the old name is not deleted when the upload fails. Both
  // outcomes go to out.
  void registerMove(const DiffEntry& upload, const DiffEntry& deletion, PlanOutcome& out);

  // Resolves the server folders of the uploads among the entries a few at a
  // time, making the missing ones, before the uploads need them.
  void prepareFolders(std::span<DiffEntry* const> smallUploads, std::span<DiffEntry* const> others);
  // Batches of copies of diffs (runPlan gives up its own entries as their
  // slices end), their outcomes added to out.
  void executeBatchUploads(const std::vector<DiffEntry>& diffs, PlanOutcome& out);
  void executeBatchDownloads(const std::vector<DiffEntry>& diffs, PlanOutcome& out);

  // Directories above files this executor deleted locally, which may give
  // way to a file of the same path later.
  void noteVacated(const std::string& deletedPath);
  // Removes a directory holding nothing but empty directories at a sync
  // path where a file is about to be placed, when this executor's
  // deletions emptied it (a directory the user made stays).
  void clearEmptyDirectoryAt(const std::string& path);
  // Removes the directories this executor's deletions and moves emptied
  // (with the empty directories below them), deepest first: a directory
  // removed or renamed on another device goes here too once sync has
  // emptied it. One that still holds a file stays.
  void removeEmptiedDirectories();

  // The files downloads placed since the last call, oldest first.
  std::deque<PlacedFile> takePlaced();

 private:
  void notePlaced(const std::string& path, const std::optional<FileStamp>& stamp,
                  const std::string& hash);
  // The entry's server folder: its record's when it names one, otherwise
  // resolved from the sync path (which may create server folders).
  Result<std::string> folderIDFor(const DiffEntry& diff);
  // The content hash the path had when last synced (synced tree, else the
  // per-path record); empty when there is none.
  std::vector<std::string> lastSyncedHashes(const std::string& path) const;
  // One request's worth of a batch: an inline upload of up to 50 files, a
  // batch download of up to 50.
  void uploadSlice(std::span<DiffEntry* const> slice, PlanOutcome& out);
  void downloadSlice(std::span<DiffEntry* const> slice, PlanOutcome& out);
  // The batches over entries that are the caller's to give up: each entry
  // is emptied once its slice is done (its texts and the server's record go
  // then, not when the whole plan is done).
  void batchUploads(std::span<DiffEntry* const> diffs, PlanOutcome& out);
  // Carries out diffs in slices of width, kBatchesInFlight at a time, with
  // carryOut (uploadSlice, downloadSlice) unless stopped; each slice is
  // counted done and its entries given up as it ends.
  void inSlices(std::span<DiffEntry* const> diffs, size_t width, PlanOutcome& out,
                void (Executor::*carryOut)(std::span<DiffEntry* const>, PlanOutcome&));
  void batchDownloads(std::span<DiffEntry* const> diffs, PlanOutcome& out);
  // Runs one entry of a plan and adds its outcome, logging a failure
  // unless out says not to; true on success.
  bool runLogged(const DiffEntry& diff, PlanOutcome& out);
  // The bytes an entry moves: the local file's size for an upload, the
  // server's for a download or conflict, none for a deletion.
  int64_t bytesOf(const DiffEntry& diff) const;
  // The size the server's record gives the entry's content, when it gives
  // one: a download is cut off past it.
  static std::optional<int64_t> announcedSize(const DiffEntry& diff);
  // Downloads the server's version of diff into a staged file in the
  // directory of target, named for diff.Path in logs; fails as the download
  // or the staging fails.
  Result<StagedFile> stageDownload(const DiffEntry& diff, const SyncTarget& target);
  // Gives each download without a source the path of a synced file that
  // holds its content and that the plan leaves alone, to copy from
  // (verified by hash as it is copied).
  void findLocalCopies(std::vector<DiffEntry>& diffs) const;
  // The stamp of the file name in dir when it holds diff.RemoteHash (by its
  // cached hash, or read), or why not.
  Result<FileStamp> verifySource(const ContainedDir& dir, const std::string& name,
                                 const DiffEntry& diff) const;
  // What a placement replacing a file for a download calls to keep the old
  // content as a version for reason (executor_versions.cpp): nullptr when
  // no store keeps versions.
  const KeepReplaced* keeperFor(VersionReason reason) const;
  // Makes the keepers keeperFor hands out.
  void initKeepers();
  // Keeps the file name of dir, which diff's local deletion is about to
  // remove, as a version. A failure is logged; the deletion goes on.
  void keepDeleted(const ContainedDir& dir, const std::string& name, const DiffEntry& diff);
  // Tells the meter that these entries of a plan have ended.
  void ended(std::span<const DiffEntry> diffs);
  void ended(std::span<DiffEntry* const> diffs);

  APIClient& api_;
  FolderResolver& resolver_;
  StateStore& store_;
  const std::string syncDir_;
  Clock& clock_;
  const std::atomic<bool>& stop_;
  TransferMeter* const meter_;
  const HashCache* const hashes_;
  VersionStore* const versions_;
  // The keepers keeperFor hands out, one per reason; empty without a store.
  KeepReplaced keepDownloaded_;
  KeepReplaced keepConflicted_;

  std::mutex vacatedMu_;
  std::set<std::string> vacatedDirs_;  // guarded by vacatedMu_
  std::mutex placedMu_;
  // Guarded by placedMu_; a deque, as a cycle's downloads place up to a
  // file each and a vector's growth would hold twice their room.
  std::deque<PlacedFile> placed_;
};

}  // namespace quorvel
