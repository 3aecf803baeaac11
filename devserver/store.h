// The server's metadata in SQLite: accounts and their tokens, folders,
// files with their versions, which contents each user holds, and pending
// uploads. Every write is atomic and on disk when the call returns (WAL
// with full syncing), so an acknowledged change survives a SIGKILL; the
// writes of requests that come at the same time share one transaction and
// its commit, each in a savepoint of its own (GroupCommit).
//
// Every query takes the user's ID and sees only that user's rows. Tokens are
// kept as their SHA-256, never in clear. Listings of a folder read only the
// folder's subtree, through indexes; its Merkle hashes are kept until
// something below it changes.
//
// Contents: a content has its record (table blobs) from its first file on.
// The write that lets go of its last file (of any user) marks it unheld,
// with the time; a new file with that content clears the mark. Until
// takeUnheldContents() removes the record, the content stays usable as
// before (dedup, downloads, delta bases); then BlobStore removes its file.
// Access goes with the record: a user may use a content they stored while
// its record lasts.
//
// Thread-safe: one mutex serialises the connection that writes; lookups and
// listings go through a few reading connections of their own (each request
// takes a free one), which see every committed write and never wait for a
// commit in progress. No lock is held beyond a call, nor while the release
// handler runs. Failures are Error values;
// those a client caused carry an HTTP status (exchange.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devserver/group_commit.h"

namespace quorvel::devserver {

class Db;
struct FolderHashes;

struct User {
  std::string id;
  std::string email;
  std::string name;
};

struct Folder {
  std::string id;
  std::string userId;
  std::string name;
  std::string path;  // "/name" for a top-level folder, parent's path + "/name" below
  std::optional<std::string> parentId;
  std::string updatedAt;
};

struct FileRecord {
  std::string id;
  std::string userId;
  std::string folderId;
  std::string path;  // path within the folder, "/a.txt"
  std::string hash;
  int64_t size = 0;
  int64_t version = 0;
  std::string updatedAt;
};

// A content to record as the new version of the file at folderId/path.
struct NewFile {
  std::string folderId;
  std::string path;
  std::string hash;
  int64_t size = 0;
  // The hash of the version the writer replaces ("" for no file); none
  // stores whatever is current (the last writer wins).
  std::optional<std::string> baseHash;
};

// What became of a write that named its base (NewFile::baseHash).
enum class StoreOutcome {
  stored,     // a new version (or a new file)
  unchanged,  // the file already holds this content: nothing written
  refused,    // the file is no longer at the base: nothing written
};

struct StoredFile {
  // The new record; for unchanged and refused the current one (empty ID
  // when there is no file).
  FileRecord file;
  bool created = false;  // a new file, not a new version
  StoreOutcome outcome = StoreOutcome::stored;
};

// A folder with every folder below it (in creation order, the folder first)
// and all of their files (ordered by folder ID, then path).
struct Subtree {
  std::vector<Folder> folders;
  std::vector<FileRecord> files;
};

// What a delete did: file is the removed record, or for a refused delete the
// current one; none when there was no file.
struct Deletion {
  std::optional<FileRecord> file;
  bool refused = false;
};

struct Upload {
  std::string id;
  std::string userId;
  std::string folderId;
  std::string path;
  std::string hash;
  int64_t size = 0;
  int64_t baseVersion = 0;
  bool done = false;
  std::optional<std::string> baseHash;  // checked again when the content arrives
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  // The account of the e-mail, created on first use.
  Result<User> ensureUser(const std::string& email);
  Result<std::optional<User>> user(const std::string& userId);
  Result<> addToken(const std::string& token, const std::string& userId);
  Result<std::optional<std::string>> userIdForToken(const std::string& token);

  // All of the user's folders in creation order.
  Result<std::vector<Folder>> folders(const std::string& userId);
  Result<std::optional<Folder>> folder(const std::string& userId, const std::string& folderId);
  // The folder of that name under the parent (none: top level), created
  // when missing; second is true when it was created. 404 for an unknown
  // parent.
  Result<std::pair<Folder, bool>> createFolder(const std::string& userId, const std::string& name,
                                               const std::optional<std::string>& parentId);

  // The user's folder `root` with everything below it.
  Result<Subtree> subtree(const std::string& userId, const Folder& root);
  // The files directly in these folders of the user, ordered by folder ID,
  // then path.
  Result<std::vector<FileRecord>> filesIn(const std::string& userId,
                                          std::vector<std::string> folderIds);
  // The Merkle hashes of the tree of the user's folder `root`: kept from an
  // earlier call unless something below the folder changed since.
  Result<std::shared_ptr<const FolderHashes>> merkleHashes(const std::string& userId,
                                                           const Folder& root);

  Result<std::optional<FileRecord>> file(const std::string& userId, const std::string& folderId,
                                         const std::string& path);
  // Records each content (already stored as a blob) as the next version of
  // its file, all in one transaction. A file whose baseHash is set is checked
  // against its current hash inside that transaction; see StoreOutcome.
  Result<std::vector<StoredFile>> storeFiles(const std::string& userId,
                                             const std::vector<NewFile>& files);
  // Records a content that the user stored before, as storeFiles does, when
  // the user still holds it; none (nothing written) when it is gone.
  Result<std::optional<StoredFile>> storeHeld(const std::string& userId, const NewFile& file);
  // Removes the file. With a baseHash, a file whose current hash differs is
  // kept and the delete refused.
  Result<Deletion> deleteFile(const std::string& userId, const std::string& folderId,
                              const std::string& path,
                              const std::optional<std::string>& baseHash = std::nullopt);

  // The size of a content that the user has stored, or none.
  Result<std::optional<int64_t>> contentSize(const std::string& userId, const std::string& hash);
  // contentSize() of each hash, in one lookup.
  Result<std::vector<std::optional<int64_t>>> contentSizes(const std::string& userId,
                                                           const std::vector<std::string>& hashes);
  // Those of these contents that have no record (none yet, or
  // takeUnheldContents() took it).
  Result<std::vector<std::string>> unrecordedContents(const std::vector<std::string>& hashes);
  // Removes the records of contents that no file has held for at least
  // heldNoneFor; their hashes (for BlobStore::removeUnrecorded).
  Result<std::vector<std::string>> takeUnheldContents(std::chrono::milliseconds heldNoneFor);
  // Called after each committed write that let go of contents' last files,
  // with their hashes (the calling thread, no lock held). Set it before
  // serving.
  void onRelease(std::function<void(const std::vector<std::string>& hashes)> handler);

  Result<std::string> createUpload(const Upload& upload);
  Result<std::optional<Upload>> upload(const std::string& userId, const std::string& uploadId);
  // Marks the upload used and records its content, in one transaction; 409
  // when it was used already. An upload that named its base is checked
  // against the file as it is now (another writer may have come between);
  // a refused one stays unused.
  Result<StoredFile> completeUpload(const std::string& userId, const std::string& uploadId);
  // Keeps two requests from using one upload at the same time; false when
  // another request holds it.
  bool claimUpload(const std::string& uploadId);
  void releaseUpload(const std::string& uploadId);

 private:
  Store(std::unique_ptr<Db> db, std::vector<std::unique_ptr<Db>> readers);
  Result<> migrate();
  // Runs fn(reader) on a reading connection that no other call uses
  // meanwhile (waiting for one when all are busy).
  template <class Fn>
  auto lookup(Fn&& fn);
  // The folders and files of the tree of root, read on db.
  Result<Subtree> subtreeOn(Db& db, const std::string& userId, const Folder& root);
  Result<std::vector<Folder>> subtreeFoldersOn(Db& db, const std::string& userId,
                                               const Folder& root);
  // Runs fn(released) under the lock, in a transaction that it may share
  // with other requests' writes (GroupCommit), and answers once that is
  // committed; fn adds to `released` the contents it marked unheld, which
  // go to the release handler then. Every write after the schema's goes
  // this way.
  template <class Fn>
  auto writeTransaction(Fn&& fn);
  // Records f as storeFiles does but leaves its folder alone: a caller that
  // stores a version touches the folder (touchFolderLocked) once after its
  // files.
  Result<StoredFile> storeFileLocked(const std::string& userId, const NewFile& f,
                                     const std::string& now, std::vector<std::string>& released);
  // The folder changed at `now`: its time is set, its Merkle hashes and
  // those of every folder above it are stale.
  Result<> touchFolderLocked(const std::string& folderId, const std::string& now);
  // Marks the content unheld when no file holds it any more.
  Result<> releaseIfUnheldLocked(const std::string& hash, std::vector<std::string>& released);
  // Something in the folder changed: its Merkle hashes and those of every
  // folder above it are stale.
  Result<> folderChangedLocked(const std::string& folderId);

  // Merkle hashes per folder. `changes` counts the changes below the folder,
  // so that hashes computed outside the lock are kept only when no change
  // came in between.
  struct MerkleEntry {
    uint64_t changes = 0;
    std::shared_ptr<const FolderHashes> hashes;
  };

  std::mutex mu_;
  // Guarded by mu_:
  std::unique_ptr<Db> db_;
  std::unordered_map<std::string, MerkleEntry> merkle_;  // by folder ID

  GroupCommit commits_;  // every write to db_ goes through it
  std::mutex readMu_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<Db>> readers_;
  std::vector<Db*> freeReaders_;  // guarded by readMu_
  std::mutex claimsMu_;
  std::set<std::string> claimedUploads_;  // guarded by claimsMu_
  std::mutex tokenMu_;
  std::unordered_map<std::string, std::string> tokenCache_;  // guarded by tokenMu_: hash -> user
  // Set before serving, read without the lock.
  std::function<void(const std::vector<std::string>&)> releaseHandler_;
};

template <class Fn>
auto Store::lookup(Fn&& fn) {
  Db* db = nullptr;
  {
    std::unique_lock lock(readMu_);
    readerFree_.wait(lock, [this] { return !freeReaders_.empty(); });
    db = freeReaders_.back();
    freeReaders_.pop_back();
  }
  struct Giveback {
    Store& store;
    Db* db;
    ~Giveback() {
      {
        std::lock_guard lock(store.readMu_);
        store.freeReaders_.push_back(db);
      }
      store.readerFree_.notify_one();
    }
  } giveback{*this, db};
  return fn(*db);
}

template <class Fn>
auto Store::writeTransaction(Fn&& fn) {
  using R = decltype(fn(std::declval<std::vector<std::string>&>()));
  std::vector<std::string> released;
  std::optional<R> r;
  const std::function<bool()> write = [&] {
    r.emplace(fn(released));
    return r->has_value();
  };
  Result<> committed = commits_.run(write);
  if (r && !*r) return std::move(*r);  // the write's own failure
  if (!committed) return R(std::unexpect, committed.error());
  if (!released.empty() && releaseHandler_) releaseHandler_(released);
  return std::move(*r);
}

}  // namespace quorvel::devserver
