// The sync cycle: one full two-way comparison of the sync directory with
// the engine's server folders, carried out.
//
// For every folder it lists the server's files (Merkle-assisted: the local
// and remote Merkle roots are compared and the folder hash cache kept up to
// date, but the comparison always gets the complete folder listing), makes
// the local directories of the server's folders, scans and hashes the
// local files, plans with the planner, has the executor carry the plan
// out, records what succeeded and saves the state.
//
// A cycle goes in three steps, so that its owner can hand the I/O to
// workers and keep the state writes to itself: list (the listings, the
// scan, the local directories; reads the state, writes none), plan (on the
// owner's thread: records what the listing left, decides, records the
// paths whose state alone changes) and, once the executor has carried out
// the plan's actions, finish (on the owner's thread: records the outcomes
// and saves). run() takes the three in a row. One cycle at a time. The
// stop signal ends a cycle at its next step: during the listing nothing has
// been done yet (the cycle fails with Errc::stopped); during the plan no
// further entry starts, and what was done is recorded and saved.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "synccore/engine/deletion_guard.h"
#include "synccore/engine/executor.h"
#include "synccore/engine/planner.h"
#include "synccore/local/diff.h"
#include "synccore/local/hash_cache.h"
#include "synccore/local/ignore_file.h"
#include "synccore/local/merkle.h"
#include "synccore/remote/api.h"
#include "synccore/remote/folder_resolver.h"
#include "synccore/state/known_dirs.h"
#include "synccore/state/state.h"

namespace quorvel {

struct CycleParts {
  APIClient& api;
  FolderResolver& resolver;
  StateStore& store;
  Executor& executor;
  std::string syncDir;
  Clock& clock;
  const std::atomic<bool>& stop;
  // The user confirmed a mass deletion: the first cycle that gets as far as
  // its comparison carries out its deletions however many there are.
  bool confirmDeletions = false;
  // The hashes of files as last read; nullptr reads every file.
  HashCache* hashes = nullptr;
  // The directories known on both sides before (known_dirs.h): a server
  // folder whose directory is gone here is made again only when it is not
  // among them. Read by list, written by plan. nullptr makes every server
  // folder.
  KnownDirs* knownDirs = nullptr;
  // A dry run: list only reads. It makes no directory on either side,
  // moves no clashing file aside and saves no hash cache, so that a plan
  // decided from its listing (planCycleEntries) changes nothing anywhere.
  // plan, record and finish are not for such a cycle.
  bool readOnly = false;
};

// The folders a cycle walks, by ID in order, and the trees of those among
// them that were listed a moment before (as the folders were loaded): the
// cycle takes those as they are rather than list them once more.
struct CycleFolders {
  std::vector<std::string> ids;
  std::map<std::string, FolderTree> listed;
};

struct CycleReport {
  DeletionCheck deletions;
  // Every deletion was held back (logged as a WARN record), for heldReason:
  // the mass-deletion guard, or a state that was lost; everything else was
  // done and saved.
  bool deletionsHeld = false;
  std::string heldReason;
  // Writes the server refused because its file changed meanwhile: another
  // cycle must compare them afresh.
  std::set<std::string> remoteChanged;
};

// What a cycle's listing and scan found, before anything is decided.
struct CycleListing {
  CycleInput input;  // the three views, clashes settled
  // Server Merkle trees whose folder hashes the state is to cache.
  std::vector<MerkleNode> merkleToCache;
  // Paths where a file and a folder clashed, the file moved aside: the
  // state forgets them.
  std::vector<std::string> settled;
  // Directories that are now on both sides (found, or made here or on the
  // server), and known ones that are on neither side any more.
  std::vector<std::string> dirsBoth;
  std::vector<std::string> dirsGone;
  // Synced paths that the ignore file ignores: the state forgets them
  // (forgetIgnoredRecords).
  std::vector<std::string> ignoredSynced;
  std::chrono::steady_clock::time_point started;
};

// Forgets every record of the synced paths that `ignore` ignores, so that a
// path the rules give back later is new on both sides, and a file removed
// on one side while it was ignored is fetched again instead of deleted on
// the other. With `paths`, those paths (known to be ignored) instead of a
// walk of the synced tree. Returns how many were forgotten and logs that
// number when it is not 0. The state's one writer only.
size_t forgetIgnoredRecords(StateStore& store, const IgnoreFile& ignore,
                            const std::vector<std::string>* paths = nullptr);

// A cycle's plan, decided: its actions wait in plan.actions to be handed
// to the executor, its entries stay for the outcomes, and the report fills
// as they come.
struct CycleWork {
  CyclePlan plan;
  std::chrono::steady_clock::time_point started;
  CycleReport report;
};

class SyncCycle {
 public:
  explicit SyncCycle(CycleParts parts);

  // One cycle over the folders, in order, on the caller's thread. Paths the
  // user's ignore file ignores (read at its start) take no part in it, on
  // either side, and the state forgets their records. Fails with "get folder tree %s: %w" when a
  // folder cannot be listed (nothing done), with Errc::stopped when the stop signal came during the
  // listing, or with "save state: %w".
  Result<CycleReport> run(const std::vector<std::string>& folderIDs,
                          std::map<std::string, FolderTree> listed = {});

  // The steps of run. list fails as run does before anything is done; any
  // thread, the state only read.
  Result<CycleListing> list(const std::vector<std::string>& folderIDs,
                            std::map<std::string, FolderTree> listed = {});
  // The owner's thread: the state edits the listing left, the plan, the
  // state-only entries recorded and the uploads noted as sent.
  CycleWork plan(CycleListing listing);
  // The owner's thread: records outcomes of work's actions (as they come,
  // as many times as pieces come).
  void record(CycleWork& work, const std::vector<EntryOutcome>& outcomes);
  // The owner's thread, once every outcome is recorded: saves; fails with
  // "save state: %w".
  Result<CycleReport> finish(CycleWork work);

  // --- the listing ------------------------------------------------------

  // The files of one folder, by the Merkle-assisted listing against the
  // folder's directory in the local Merkle tree of the sync directory (the
  // tree built once per cycle; a failure to build it is the listing's
  // "build local merkle tree: %w").
  // Gives the folder tree they were listed from; the server's folder
  // hashes are cached when the Merkle diff was asked.
  Result<FolderTree> merkleListFolder(const std::string& folderID,
                                      const Result<LocalMerkleNode>& localRoot);

  // The node of root (the local Merkle tree of the sync directory) for the
  // directory of folder folderID: root itself for the root folder, else
  // the node whose path is the folder's; absent, set to an empty
  // directory of that path, when the sync directory has none.
  const LocalMerkleNode& localNodeOf(const LocalMerkleNode& root, const std::string& folderID,
                                     LocalMerkleNode& absent) const;

  // What listing one folder brought: the tree, and the server's Merkle tree
  // whose folder hashes are to be cached (when the Merkle diff was asked).
  struct FolderListing {
    Result<FolderTree> tree;
    std::optional<MerkleNode> merkleToCache;
  };
  // merkleListFolder by requests alone, the server's Merkle tree of the
  // folder (as fetched) and the cached folder hashes given: writes no
  // state, so several folders can be listed at once. A tree listed a moment
  // before stands in for the folder tree's fetch; it is taken from `listed`
  // where used.
  FolderListing fetchFolderListing(const std::string& folderID, Result<MerkleNode> remoteRoot,
                                   const Result<LocalMerkleNode>& localRoot,
                                   const std::map<std::string, std::string>& cachedHashes,
                                   std::optional<FolderTree>& listed) const;
  // What a cycle knows of directories while it makes the server's: the
  // local ones (none when the local tree could not be read), and, as it
  // goes, the server's and those on both sides.
  struct FolderContext {
    const std::set<std::string>* local = nullptr;
    std::set<std::string> server;
    std::vector<std::string> both;
  };
  // Makes the local directory of every folder in tree (not tree's own when
  // skipSelf), except ignored ones and, with a context that knows the local
  // directories, those removed here (known on both sides before, gone
  // here now). A folder whose subtree holds no files gives way to a file
  // of the same sync path in filePaths (the server keeps the folders of a
  // directory that was replaced by a file); one that holds files is kept
  // and the clash logged. For a tree whose files were taken out
  // (packFiles), withFiles names the folders whose subtrees held some.
  void createLocalFolders(const FolderTree& tree, bool skipSelf,
                          const std::set<std::string>& filePaths = {},
                          const std::set<std::string>* withFiles = nullptr,
                          FolderContext* context = nullptr);
  // Makes the server folder of every local directory that has none (an
  // empty directory the user made), a few at a time; those made join
  // context.both.
  void settleLocalOnlyDirs(const std::set<std::string>& localDirs, FolderContext& context);
  // Rewrites the paths of files of non-root folders to sync paths.
  void normalizeRemoteFilePaths(std::vector<FileInfo>& files) const;
  static void cacheMerkleHashes(StateStore& store, const MerkleNode& node);
  // The files of a folder tree: its own, then each child's, depth first.
  static std::vector<FileInfo> collectFiles(const FolderTree& tree);

 private:
  // Where a file and a directory of files stand at one path (see
  // findFileFolderClashes), the directory keeps the path and the file moves
  // beside it under a conflict name: the local file is renamed (or the
  // server's saved under that name) and the server's deleted; the views
  // are changed to match, so the comparison uploads the moved file. The
  // paths settled, which the state is to forget.
  std::vector<std::string> settleClashes(CycleInput& input);
  Result<> settleClash(const std::string& path, CycleInput& input);
  // The server folders of the records packed from listings, by index.
  struct ListedFolders {
    std::vector<std::string> ids;
    std::map<std::string, uint32_t, std::less<>> index;  // id -> its index in ids
  };
  // Takes the files out of a listed tree, in collectFiles' order (depth
  // first; the folders whose subtrees held files go to withFiles), packed: the
  // listed path, the state and the index of the file's folder in folders.
  // The records cost a third of what the tree held.
  static std::vector<CycleView::Entry> packFiles(FolderTree& tree, ListedFolders& folders,
                                                 std::set<std::string>& withFiles);
  // The remote view of packed listings, in order: paths made sync paths,
  // refused records left out (the clean paths they may have meant go to
  // held), as for the FileInfo records they came from. Gives up packed as
  // it goes.
  CycleView remoteView(std::vector<std::vector<CycleView::Entry>> packed,
                       const std::vector<std::string>& folderIDs,
                       std::set<std::string>& held) const;

  APIClient& api_;
  FolderResolver& resolver_;
  StateStore& store_;
  Executor& executor_;
  const std::string syncDir_;
  Clock& clock_;
  const std::atomic<bool>& stop_;
  bool deletionsConfirmed_;
  HashCache* hashes_;
  KnownDirs* knownDirs_;
  const bool readOnly_;
  IgnoreFile ignore_;  // read anew at the start of every run
};

}  // namespace quorvel
