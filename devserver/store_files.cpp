// Store: file records, their listings by folder, the Merkle hashes kept per
// folder, and the records of contents.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "devserver/exchange.h"
#include "devserver/merkle.h"
#include "devserver/sqlite.h"
#include "devserver/store.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// Keeps file records and content records in step: a write changes a files row, marks a content
// that no file holds any more, and drops the Merkle hashes of the touched folder and its
// ancestors. Reads run on the connection that lookup() hands over, while the methods ending in
// Locked work on db_ and are called here from inside writeTransaction(). A content gets
// unheld_since when its last file goes, loses it when a file names it again, and leaves the tables
// in takeUnheldContents(). merkleHashes() caches a hashed tree per root folder and uses a change
// count to notice writes that came in between.
constexpr const char* kFileColumns =
    "id, user_id, folder_id, path, hash, size, version, updated_at";

// Columns are read by position, so the indexes here must follow the order of kFileColumns; a
// column added there needs its place here too.
FileRecord readFileRow(Stmt& s) {
  return FileRecord{s.text(0), s.text(1),    s.text(2),    s.text(3),
                    s.text(4), s.integer(5), s.integer(6), s.text(7)};
}

// The connection is a parameter because file() reads on one from lookup(), while the writes must
// see their own transaction's changes through db_. A missing row gives an empty optional, not an
// error.
Result<std::optional<FileRecord>> findFile(Db& db, const std::string& userId,
                                           const std::string& folderId, const std::string& path) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM files WHERE user_id = ? AND folder_id = ? AND path = ?", kFileColumns);
  auto q = QV_TRY(db.prepare(sql));
  q->bindAll(userId, folderId, path);
  if (!QV_TRY(q->step())) return std::optional<FileRecord>();
  return readFileRow(*q);
}

}  // namespace

// The files query repeats the subtree condition in SQL instead of binding the IDs from
// out.folders, so both reads must agree on what belongs to the subtree.
Result<Subtree> Store::subtreeOn(Db& db, const std::string& userId, const Folder& root) {
  Subtree out;
  out.folders = QV_TRY(subtreeFoldersOn(db, userId, root));
  // Through the index on (user_id, folder_id, path), one range per folder,
  // visited in folder ID order: no sorting.
  static const std::string sql = fmt::format(
      "SELECT {} FROM files WHERE user_id = ?1 AND folder_id IN "
      "(SELECT id FROM folders WHERE user_id = ?1 AND (path = ?2 OR (path > ?3 AND path < ?4))) "
      "ORDER BY folder_id, path",
      kFileColumns);
  auto q = QV_TRY(db.prepare(sql));
  // The byte after '/' is '0', so the open range from root.path + "/" to root.path + "0" holds
  // just the paths below the root. For root "docs", "docs/a" falls inside, while "docs-old" sorts
  // before "docs/" and "docs2" after "docs0". The root itself comes in through the equality.
  q->bindAll(userId, root.path, root.path + "/", root.path + "0");
  while (QV_TRY(q->step())) out.files.push_back(readFileRow(*q));
  return out;
}

Result<Subtree> Store::subtree(const std::string& userId, const Folder& root) {
  return lookup([&](Db& db) { return subtreeOn(db, userId, root); });
}

Result<std::vector<FileRecord>> Store::filesIn(const std::string& userId,
                                               std::vector<std::string> folderIds) {
  // A folder ID given twice would list its files twice. Sorting also puts the result in folder ID
  // order, then path, the same order subtreeOn() gives.
  std::sort(folderIds.begin(), folderIds.end());
  folderIds.erase(std::unique(folderIds.begin(), folderIds.end()), folderIds.end());
  return lookup([&](Db& db) -> Result<std::vector<FileRecord>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM files WHERE user_id = ? AND folder_id = ? ORDER BY path", kFileColumns);
    auto q = QV_TRY(db.prepare(sql));
    std::vector<FileRecord> out;
    for (const std::string& id : folderIds) {
      // One statement serves all the folders; it has to be reset before it can take new bindings.
      q->reset();
      q->bindAll(userId, id);
      while (QV_TRY(q->step())) out.push_back(readFileRow(*q));
    }
    return out;
  });
}

// Returns a shared pointer to a constant tree, so a caller can go on using its tree after a write
// has dropped it from the cache. Two callers that both find no hashes may both compute them.
Result<std::shared_ptr<const FolderHashes>> Store::merkleHashes(const std::string& userId,
                                                                const Folder& root) {
  uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    // Creates the entry when there is none yet, with nothing cached, so a first call falls through
    // to the computation.
    MerkleEntry& entry = merkle_[root.id];
    if (entry.hashes) return entry.hashes;
    changes = entry.changes;
  }
  // Read and hashed without the lock; kept only if nothing changed since.
  // The count was read while no write was between its changes and their
  // commit (both happen under mu_), so a reading connection sees at least
  // what it counts, and whatever comes later counts again.
  Subtree tree = QV_TRY(subtree(userId, root));
  auto hashes = std::make_shared<const FolderHashes>(hashFolders(root, tree.folders, tree.files));
  std::lock_guard lock(mu_);
  // Looked up again, since the reference from the first locked block must not be used after the
  // lock was given up.
  MerkleEntry& entry = merkle_[root.id];
  // If the count was 5 before reading and a write made it 6 meanwhile, the tree still goes to this
  // caller but is not cached, and the next call reads afresh.
  if (entry.changes == changes) entry.hashes = hashes;
  return hashes;
}

// A folder's hash depends on the folders below it, so a change must drop the cached trees of the
// folder and of its ancestors. The count goes up even where nothing is cached, because a
// merkleHashes() call may be computing at that moment.
Result<> Store::folderChangedLocked(const std::string& folderId) {
  auto q = QV_TRY(db_->prepare("SELECT parent_id FROM folders WHERE id = ?"));
  std::optional<std::string> id = folderId;
  // Folder paths are unique, so parents cannot form a cycle; the bound only
  // guards against a damaged database.
  for (int depth = 0; id && depth <= 1000; ++depth) {
    MerkleEntry& entry = merkle_[*id];
    ++entry.changes;
    entry.hashes.reset();
    q->reset();
    q->bindAll(*id);
    // The walk ends at a folder without a parent, or at an ID that has no row.
    id = QV_TRY(q->step()) ? q->optText(0) : std::nullopt;
  }
  return {};
}

Result<std::optional<FileRecord>> Store::file(const std::string& userId,
                                              const std::string& folderId,
                                              const std::string& path) {
  return lookup([&](Db& db) { return findFile(db, userId, folderId, path); });
}

// Call this after the files row has been changed or deleted; before that the query would still
// find the old row and keep the content held. The check spans all users, since a blob is shared
// between them.
Result<> Store::releaseIfUnheldLocked(const std::string& hash, std::vector<std::string>& released) {
  {
    auto q = QV_TRY(db_->prepare("SELECT 1 FROM files WHERE hash = ? LIMIT 1"));
    q->bindAll(hash);
    if (QV_TRY(q->step())) return {};
  }
  auto q = QV_TRY(
      db_->prepare("UPDATE blobs SET unheld_since = ? WHERE hash = ? AND unheld_since IS NULL"));
  // The IS NULL condition keeps the time of the first mark, so a repeated release does not start
  // the waiting time again.
  q->bindAll(nowMillis(), hash);
  QV_TRY(q->run());
  released.push_back(hash);
  return {};
}

// Writes one file record without touching its folder; the caller must call touchFolderLocked()
// when the outcome is stored. Without a baseHash the write is unconditional, and even the same
// content raises the version.
Result<StoredFile> Store::storeFileLocked(const std::string& userId, const NewFile& f,
                                          const std::string& now,
                                          std::vector<std::string>& released) {
  StoredFile out;
  const std::optional<FileRecord> current = QV_TRY(findFile(*db_, userId, f.folderId, f.path));
  if (f.baseHash) {
    // A missing file counts as an empty hash, so an empty baseHash means "only if no file is
    // there". With baseHash h1 and new content h2: a current h1 is replaced, a current h2 is
    // reported as unchanged, and a current h3 is refused. The last two return before anything is
    // written.
    const std::string cur = current ? current->hash : std::string();
    // A repeated write whose first answer was lost finds its own content:
    // that is its success, not a conflict.
    if (cur != *f.baseHash || cur == f.hash) {
      out.file = current.value_or(FileRecord{});
      out.outcome = cur == f.hash ? StoreOutcome::unchanged : StoreOutcome::refused;
      return out;
    }
  }
  {
    // Held again if it was on its way out.
    auto q =
        QV_TRY(db_->prepare("INSERT INTO blobs(hash, size) VALUES(?, ?) "
                            "ON CONFLICT(hash) DO UPDATE SET unheld_since = NULL"));
    q->bindAll(f.hash, f.size);
    QV_TRY(q->run());
  }
  {
    // Records that this user has the content, which is what contentSizes() and storeHeld() ask
    // for. The user may have it already through another file, hence OR IGNORE.
    auto q = QV_TRY(db_->prepare("INSERT OR IGNORE INTO user_blobs(user_id, hash) VALUES(?, ?)"));
    q->bindAll(userId, f.hash);
    QV_TRY(q->run());
  }
  if (current) {
    out.file = *current;
    out.file.hash = f.hash;
    out.file.size = f.size;
    // The ID and the path stay those of the current record; just the content, size, version and
    // time change.
    out.file.version = current->version + 1;
    out.file.updatedAt = now;
    auto q = QV_TRY(db_->prepare(
        "UPDATE files SET hash = ?, size = ?, version = ?, updated_at = ? WHERE id = ?"));
    q->bindAll(out.file.hash, out.file.size, out.file.version, now, out.file.id);
    QV_TRY(q->run());
    // Skipped for equal hashes, as the row just updated still holds that content.
    if (current->hash != f.hash) QV_TRY(releaseIfUnheldLocked(current->hash, released));
  } else {
    out.created = true;
    out.file = FileRecord{risingId(), userId, f.folderId, f.path, f.hash, f.size, 1, now};
    auto q = QV_TRY(db_->prepare(
        "INSERT INTO files(id, user_id, folder_id, path, hash, size, version, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    q->bindAll(out.file.id, userId, f.folderId, f.path, f.hash, f.size, out.file.version, now);
    QV_TRY(q->run());
  }
  return out;
}

// The new time goes to this folder alone, while folderChangedLocked() also drops the cached hashes
// of its ancestors.
Result<> Store::touchFolderLocked(const std::string& folderId, const std::string& now) {
  auto q = QV_TRY(db_->prepare("UPDATE folders SET updated_at = ? WHERE id = ?"));
  q->bindAll(now, folderId);
  QV_TRY(q->run());
  return folderChangedLocked(folderId);
}

// Results stand in the order of files, one for each. A refused file does not stop the batch, but
// an error ends it at once. The whole batch shares one timestamp.
Result<std::vector<StoredFile>> Store::storeFiles(const std::string& userId,
                                                  const std::vector<NewFile>& files) {
  const std::string now = nowRfc3339();
  return writeTransaction(
      [&](std::vector<std::string>& released) -> Result<std::vector<StoredFile>> {
        std::vector<StoredFile> out;
        std::set<std::string> changed;  // a batch's files share few folders
        for (const NewFile& f : files) {
          out.push_back(QV_TRY(storeFileLocked(userId, f, now, released)));
          if (out.back().outcome == StoreOutcome::stored) changed.insert(f.folderId);
        }
        // Done after the files, so a folder that received ten of them is updated and its ancestors
        // walked once.
        for (const std::string& folderId : changed) QV_TRY(touchFolderLocked(folderId, now));
        return out;
      });
}

// An empty optional means that this user has no record of the content and it must be uploaded; a
// refusal by baseHash comes back as a StoredFile instead. A blob recorded for other users alone
// does not count.
Result<std::optional<StoredFile>> Store::storeHeld(const std::string& userId, const NewFile& file) {
  const std::string now = nowRfc3339();
  return writeTransaction(
      [&](std::vector<std::string>& released) -> Result<std::optional<StoredFile>> {
        // Checked in the transaction that records it: a content whose last
        // file went a moment ago is no longer there to record.
        auto q = QV_TRY(db_->prepare("SELECT 1 FROM user_blobs WHERE user_id = ? AND hash = ?"));
        q->bindAll(userId, file.hash);
        if (!QV_TRY(q->step())) return std::optional<StoredFile>();
        StoredFile stored = QV_TRY(storeFileLocked(userId, file, now, released));
        if (stored.outcome == StoreOutcome::stored) QV_TRY(touchFolderLocked(file.folderId, now));
        return stored;
      });
}

Result<Deletion> Store::deleteFile(const std::string& userId, const std::string& folderId,
                                   const std::string& path,
                                   const std::optional<std::string>& baseHash) {
  return writeTransaction([&](std::vector<std::string>& released) -> Result<Deletion> {
    std::optional<FileRecord> current = QV_TRY(findFile(*db_, userId, folderId, path));
    if (!current) return Deletion{};
    // The current record goes back with the refusal, so the caller can show what is there now. An
    // empty Deletion means there was nothing to delete.
    if (baseHash && current->hash != *baseHash) return Deletion{current, true};
    auto del = QV_TRY(db_->prepare("DELETE FROM files WHERE id = ?"));
    del->bindAll(current->id);
    QV_TRY(del->run());
    QV_TRY(touchFolderLocked(folderId, nowRfc3339()));
    // Must follow the DELETE, or the row being removed would still count as a holder. The
    // user_blobs row stays until takeUnheldContents(), so the same content can be recorded again
    // meanwhile without a new upload.
    QV_TRY(releaseIfUnheldLocked(current->hash, released));
    return Deletion{current, false};
  });
}

Result<StoredFile> Store::completeUpload(const std::string& userId, const std::string& uploadId) {
  const std::string now = nowRfc3339();
  return writeTransaction([&](std::vector<std::string>& released) -> Result<StoredFile> {
    NewFile f;
    {
      auto q =
          QV_TRY(db_->prepare("SELECT folder_id, path, hash, size, done, base_hash FROM uploads "
                              "WHERE user_id = ? AND id = ?"));
      q->bindAll(userId, uploadId);
      // The query includes the user, so another user's upload ID looks just like an unknown one.
      if (!QV_TRY(q->step())) return fail(httpError(404, "unknown upload id"));
      if (q->integer(4) != 0) return fail(httpError(409, "upload id already used"));
      f = NewFile{q->text(0), q->text(1), q->text(2), q->integer(3), q->optText(5)};
    }
    StoredFile stored = QV_TRY(storeFileLocked(userId, f, now, released));
    // A refused upload is not marked done, so its ID stays usable. An unchanged one is marked,
    // though no folder is touched for it.
    if (stored.outcome == StoreOutcome::refused) return stored;
    if (stored.outcome == StoreOutcome::stored) QV_TRY(touchFolderLocked(f.folderId, now));
    auto done = QV_TRY(db_->prepare("UPDATE uploads SET done = 1 WHERE id = ?"));
    done->bindAll(uploadId);
    QV_TRY(done->run());
    return stored;
  });
}

namespace {

// Starts from user_blobs, so a content has a size for a user just when it is recorded for that
// user. A content marked as unheld still counts until it is taken.
constexpr const char* kContentSizeSql =
    "SELECT b.size FROM user_blobs u JOIN blobs b ON b.hash = u.hash "
    "WHERE u.user_id = ? AND u.hash = ?";

}  // namespace

Result<std::optional<int64_t>> Store::contentSize(const std::string& userId,
                                                  const std::string& hash) {
  auto sizes = QV_TRY(contentSizes(userId, {hash}));
  // contentSizes() returns one entry per hash asked for, so there is a first one here.
  return sizes.front();
}

Result<std::vector<std::optional<int64_t>>> Store::contentSizes(
    const std::string& userId, const std::vector<std::string>& hashes) {
  return lookup([&](Db& db) -> Result<std::vector<std::optional<int64_t>>> {
    static const std::string sql = kContentSizeSql;
    auto q = QV_TRY(db.prepare(sql));
    std::vector<std::optional<int64_t>> out;
    out.reserve(hashes.size());
    for (const std::string& hash : hashes) {
      q->reset();
      q->bindAll(userId, hash);
      // Entry i answers hashes[i]; unknown hashes get an empty optional instead of being left out,
      // so callers can match by position.
      out.push_back(QV_TRY(q->step()) ? std::optional<int64_t>(q->integer(0)) : std::nullopt);
    }
    return out;
  });
}

// Asks about blobs without regard to users, unlike contentSizes(). The hashes not found come back
// in the order given, duplicates included.
Result<std::vector<std::string>> Store::unrecordedContents(const std::vector<std::string>& hashes) {
  return lookup([&](Db& db) -> Result<std::vector<std::string>> {
    auto q = QV_TRY(db.prepare("SELECT 1 FROM blobs WHERE hash = ?"));
    std::vector<std::string> out;
    for (const std::string& hash : hashes) {
      q->reset();
      q->bindAll(hash);
      if (!QV_TRY(q->step())) out.push_back(hash);
    }
    return out;
  });
}

Result<std::vector<std::string>> Store::takeUnheldContents(std::chrono::milliseconds heldNoneFor) {
  // With a clock at 100000 ms and heldNoneFor of 60000 ms the limit is 40000: a mark at 40000 is
  // taken, one at 40001 waits. Held contents have a NULL mark, which the comparison never matches.
  const int64_t until = nowMillis() - heldNoneFor.count();
  return writeTransaction([&](std::vector<std::string>&) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    {
      // The file check only guards against a mark that a write missed.
      auto q =
          QV_TRY(db_->prepare("SELECT hash FROM blobs WHERE unheld_since <= ? AND NOT EXISTS "
                              "(SELECT 1 FROM files WHERE files.hash = blobs.hash)"));
      q->bindAll(until);
      while (QV_TRY(q->step())) out.push_back(q->text(0));
    }
    // Runs on the collected list, after the SELECT is finished, so the deletes do not change
    // tables under a running query. The returned hashes then have no record left in blobs.
    for (const std::string& hash : out) {
      for (const char* sql :
           {"DELETE FROM user_blobs WHERE user_id IN (SELECT id FROM users) AND hash = ?",
            "DELETE FROM blobs WHERE hash = ?"}) {
        auto q = QV_TRY(db_->prepare(sql));
        q->bindAll(hash);
        QV_TRY(q->run());
      }
    }
    return out;
  });
}

}  // namespace quorvel::devserver
