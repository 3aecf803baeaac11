/*
 * Prepares the database and keeps accounts, tokens, folders and upload records in it. Writes hand
 * a lambda to writeTransaction(), so a check and the insert that depends on it see the same state;
 * reads hand one to lookup(), which lends it a free reading connection. An Error returned by
 * either lambda becomes the caller's result. Open() finishes migrate() before anyone gets the
 * Store, because the queries rely on the columns it adds. Token lookups and upload claims also use
 * state in memory, each under a mutex of its own.
 */
#include "devserver/store.h"

#include "base/crypto.h"
#include "devserver/exchange.h"
#include "devserver/sqlite.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// Run at every open. IF NOT EXISTS leaves an existing table as it is, so a new column has to be
// added both here and in migrate(). The seq columns only ever grow, which is what lets ORDER BY
// seq stand for creation order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id),
  updated_at TEXT NOT NULL,
  UNIQUE(user_id, path));
CREATE TABLE IF NOT EXISTS files(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL REFERENCES users(id),
  folder_id TEXT NOT NULL REFERENCES folders(id),
  path TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  version INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(folder_id, path));
CREATE INDEX IF NOT EXISTS files_by_hash ON files(hash);
CREATE TABLE IF NOT EXISTS blobs(
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  unheld_since INTEGER);
CREATE TABLE IF NOT EXISTS user_blobs(
  user_id TEXT NOT NULL,
  hash TEXT NOT NULL REFERENCES blobs(hash),
  PRIMARY KEY(user_id, hash)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  folder_id TEXT NOT NULL REFERENCES folders(id),
  path TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  base_version INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  base_hash TEXT);
)sql";

// Reading connections: as many listings and lookups at once.
constexpr int kReaders = 4;

// readFolderRow() reads these by position: change the order in both places together.
constexpr const char* kFolderColumns = "id, user_id, name, path, parent_id, updated_at";

Folder readFolderRow(Stmt& s) {
  return Folder{s.text(0), s.text(1), s.text(2), s.text(3), s.optText(4), s.text(5)};
}

// "ann@host" gives "ann"; without an '@' the whole string is the name.
std::string displayName(const std::string& email) {
  size_t at = email.find('@');
  return at == std::string::npos ? email : email.substr(0, at);
}

}  // namespace

// commits_ takes references to *db_ and mu_, so both must stay declared before it in the class:
// members are initialised in declaration order. freeReaders_ only borrows the connections that
// readers_ owns.
Store::Store(std::unique_ptr<Db> db, std::vector<std::unique_ptr<Db>> readers)
    : db_(std::move(db)), commits_(*db_, mu_), readers_(std::move(readers)) {
  for (const auto& r : readers_) freeReaders_.push_back(r.get());
}
// Defined here because destroying a unique_ptr<Db> needs the complete type, which store.h only
// forward-declares.
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = QV_TRY(Db::Open(path));
  std::vector<std::unique_ptr<Db>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(QV_TRY(Db::Open(path)));
  std::unique_ptr<Store> store(new Store(std::move(db), std::move(readers)));
  QV_TRY(store->migrate());
  return store;
}

// Repeated at every open, so each step must do no harm on a database that is already up to date.
// It works on db_ directly, under mu_, instead of through writeTransaction().
Result<> Store::migrate() {
  std::lock_guard lock(mu_);
  QV_TRY(db_->exec(kSchema));
  // Data directories of older servers lack newer columns.
  auto hasColumn = [&](const char* table, const char* column) -> Result<bool> {
    auto q = QV_TRY(db_->prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"));
    q->bindAll(table, column);
    return q->step();
  };
  if (!QV_TRY(hasColumn("uploads", "base_hash"))) {
    QV_TRY(db_->exec("ALTER TABLE uploads ADD COLUMN base_hash TEXT"));
  }
  if (!QV_TRY(hasColumn("blobs", "unheld_since"))) {
    QV_TRY(db_->exec("ALTER TABLE blobs ADD COLUMN unheld_since INTEGER"));
  }
  // Has to follow the ALTER TABLE above: in an older database the column does not exist until
  // then. The index is partial, so contents that are held take no room in it.
  QV_TRY(
      db_->exec("CREATE INDEX IF NOT EXISTS blobs_unheld ON blobs(unheld_since) "
                "WHERE unheld_since IS NOT NULL"));
  // Indexes of older servers that every write kept up to date for no reader:
  // the unique (folder, path) index serves the listings, and the users'
  // contents are found by user and hash.
  QV_TRY(db_->exec("DROP INDEX IF EXISTS files_by_user; DROP INDEX IF EXISTS user_blobs_by_hash"));
  // Older servers kept every content: those that no file holds are unheld
  // from now.
  auto q = QV_TRY(
      db_->prepare("UPDATE blobs SET unheld_since = ? WHERE unheld_since IS NULL AND hash NOT IN "
                   "(SELECT hash FROM files)"));
  // Marks already set keep their time, so reopening does not restart the wait of a content that
  // was unheld before.
  q->bindAll(nowMillis());
  return q->run();
}

// Lookup and insert share one transaction; otherwise two first uses at once could both find
// nothing, and the second insert would fail on the unique email. The match is exact, including
// upper and lower case.
Result<User> Store::ensureUser(const std::string& email) {
  return writeTransaction([&](std::vector<std::string>&) -> Result<User> {
    {
      auto q = QV_TRY(db_->prepare("SELECT id, email, name FROM users WHERE email = ?"));
      q->bindAll(email);
      if (QV_TRY(q->step())) return User{q->text(0), q->text(1), q->text(2)};
    }
    User u{randomHex(16), email, displayName(email)};
    auto ins =
        QV_TRY(db_->prepare("INSERT INTO users(id, email, name, created_at) VALUES(?, ?, ?, ?)"));
    ins->bindAll(u.id, u.email, u.name, nowRfc3339());
    QV_TRY(ins->run());
    return u;
  });
}

Result<std::optional<User>> Store::user(const std::string& userId) {
  return lookup([&](Db& db) -> Result<std::optional<User>> {
    auto q = QV_TRY(db.prepare("SELECT id, email, name FROM users WHERE id = ?"));
    q->bindAll(userId);
    if (!QV_TRY(q->step())) return std::optional<User>();
    return User{q->text(0), q->text(1), q->text(2)};
  });
}

Result<> Store::addToken(const std::string& token, const std::string& userId) {
  const std::string hash = sha256Hex(token);
  QV_TRY(writeTransaction([&](std::vector<std::string>&) -> Result<> {
    auto q =
        QV_TRY(db_->prepare("INSERT INTO tokens(token_hash, user_id, created_at) VALUES(?, ?, ?)"));
    q->bindAll(hash, userId, nowRfc3339());
    return q->run();
  }));
  // Cached only after the insert has succeeded, so a token whose write failed is not accepted from
  // memory.
  std::lock_guard tokens(tokenMu_);
  tokenCache_[hash] = userId;
  return {};
}

// tokenMu_ is not held during the database lookup, so cached tokens need not wait for a free
// reader. Two threads may miss together; both then store the same user. An unknown token is not
// cached, so one added later is found.
Result<std::optional<std::string>> Store::userIdForToken(const std::string& token) {
  const std::string hash = sha256Hex(token);
  {
    std::lock_guard lock(tokenMu_);
    if (auto it = tokenCache_.find(hash); it != tokenCache_.end()) return it->second;
  }
  auto userId = QV_TRY(lookup([&](Db& db) -> Result<std::optional<std::string>> {
    auto q = QV_TRY(db.prepare("SELECT user_id FROM tokens WHERE token_hash = ?"));
    q->bindAll(hash);
    if (!QV_TRY(q->step())) return std::optional<std::string>();
    return q->text(0);
  }));
  if (userId) {
    std::lock_guard lock(tokenMu_);
    tokenCache_[hash] = *userId;
  }
  return userId;
}

Result<std::vector<Folder>> Store::folders(const std::string& userId) {
  return lookup([&](Db& db) -> Result<std::vector<Folder>> {
    auto q = QV_TRY(db.prepare(
        fmt::format("SELECT {} FROM folders WHERE user_id = ? ORDER BY seq", kFolderColumns)));
    q->bindAll(userId);
    std::vector<Folder> out;
    while (QV_TRY(q->step())) out.push_back(readFolderRow(*q));
    return out;
  });
}

Result<std::optional<Folder>> Store::folder(const std::string& userId,
                                            const std::string& folderId) {
  return lookup([&](Db& db) -> Result<std::optional<Folder>> {
    static const std::string sql =
        fmt::format("SELECT {} FROM folders WHERE user_id = ? AND id = ?", kFolderColumns);
    auto q = QV_TRY(db.prepare(sql));
    q->bindAll(userId, folderId);
    if (!QV_TRY(q->step())) return std::optional<Folder>();
    return readFolderRow(*q);
  });
}

// The path is derived from the parent's: "b" under "/a" becomes "/a/b", at top level "/b". A
// folder already at that path is returned as stored, with false.
Result<std::pair<Folder, bool>> Store::createFolder(const std::string& userId,
                                                    const std::string& name,
                                                    const std::optional<std::string>& parentId) {
  return writeTransaction([&](std::vector<std::string>&) -> Result<std::pair<Folder, bool>> {
    std::string path = "/" + name;
    if (parentId) {
      // Filtering by user as well gives another user's folder the same 404 as one that does not
      // exist.
      auto q = QV_TRY(db_->prepare("SELECT path FROM folders WHERE user_id = ? AND id = ?"));
      q->bindAll(userId, *parentId);
      if (!QV_TRY(q->step())) return fail(httpError(404, "parent folder not found"));
      path = q->text(0) + "/" + name;
    }
    {
      auto q = QV_TRY(db_->prepare(
          fmt::format("SELECT {} FROM folders WHERE user_id = ? AND path = ?", kFolderColumns)));
      q->bindAll(userId, path);
      if (QV_TRY(q->step())) return std::pair(readFolderRow(*q), false);
    }
    Folder f{randomHex(16), userId, name, path, parentId, nowRfc3339()};
    auto ins =
        QV_TRY(db_->prepare("INSERT INTO folders(id, user_id, name, path, parent_id, updated_at) "
                            "VALUES(?, ?, ?, ?, ?, ?)"));
    ins->bindAll(f.id, f.userId, f.name, f.path, f.parentId, f.updatedAt);
    QV_TRY(ins->run());
    // The new folder changes the tree of its parent and of everything above; a top-level folder
    // has nothing above it to invalidate.
    if (parentId) QV_TRY(folderChangedLocked(*parentId));
    return std::pair(f, true);
  });
}

// For root "/a" the range runs from "/a/" to "/a0": "/a/b" and "/a/b/c" fall inside, while "/a-b"
// sorts before it and "/ab" after it. The root itself is outside the range, so it is put in first
// from the argument, not read again.
Result<std::vector<Folder>> Store::subtreeFoldersOn(Db& db, const std::string& userId,
                                                    const Folder& root) {
  // Below a folder are exactly the paths that continue its path with "/":
  // the range from path + "/" up to path + "0" ('0' follows '/').
  static const std::string sql =
      fmt::format("SELECT {} FROM folders WHERE user_id = ? AND path > ? AND path < ? ORDER BY seq",
                  kFolderColumns);
  auto q = QV_TRY(db.prepare(sql));
  q->bindAll(userId, root.path + "/", root.path + "0");
  std::vector<Folder> out{root};
  while (QV_TRY(q->step())) out.push_back(readFolderRow(*q));
  return out;
}

void Store::onRelease(std::function<void(const std::vector<std::string>&)> handler) {
  releaseHandler_ = std::move(handler);
}

// Ignores upload.id and upload.done: the ID is generated here and done starts at the column's
// default of 0. An absent baseHash means no check, unlike "", which means no file, hence the
// nullable column.
Result<std::string> Store::createUpload(const Upload& upload) {
  return writeTransaction([&](std::vector<std::string>&) -> Result<std::string> {
    std::string id = randomHex(16);
    auto q = QV_TRY(db_->prepare(
        "INSERT INTO uploads(id, user_id, folder_id, path, hash, size, base_version, created_at, "
        "base_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q->bindAll(id, upload.userId, upload.folderId, upload.path, upload.hash, upload.size,
               upload.baseVersion, nowRfc3339(), upload.baseHash);
    QV_TRY(q->run());
    return id;
  });
}

Result<std::optional<Upload>> Store::upload(const std::string& userId,
                                            const std::string& uploadId) {
  return lookup([&](Db& db) -> Result<std::optional<Upload>> {
    auto q = QV_TRY(
        db.prepare("SELECT id, user_id, folder_id, path, hash, size, base_version, done, base_hash "
                   "FROM uploads WHERE user_id = ? AND id = ?"));
    q->bindAll(userId, uploadId);
    if (!QV_TRY(q->step())) return std::optional<Upload>();
    // Filled by position: the SELECT list must follow the member order of Upload.
    return Upload{q->text(0),    q->text(1),    q->text(2),         q->text(3),   q->text(4),
                  q->integer(5), q->integer(6), q->integer(7) != 0, q->optText(8)};
  });
}

// insert() reports false when the ID is already there, so test and claim are one step under the
// lock. Claims live only in memory and end with the process, unlike the done column. Whoever gets
// true must call releaseUpload(), or later claims of that upload keep failing; whoever gets false
// must not, as that would end the other request's claim.
bool Store::claimUpload(const std::string& uploadId) {
  std::lock_guard lock(claimsMu_);
  return claimedUploads_.insert(uploadId).second;
}

void Store::releaseUpload(const std::string& uploadId) {
  std::lock_guard lock(claimsMu_);
  claimedUploads_.erase(uploadId);
}

}  // namespace quorvel::devserver
