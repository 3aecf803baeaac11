#include "devserver/store.h"

#include "base/crypto.h"
#include "devserver/exchange.h"
#include "devserver/sqlite.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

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
CREATE INDEX IF NOT EXISTS files_by_user ON files(user_id, folder_id, path);
CREATE TABLE IF NOT EXISTS blobs(
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL);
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

constexpr const char* kFolderColumns = "id, user_id, name, path, parent_id, updated_at";
constexpr const char* kFileColumns =
    "id, user_id, folder_id, path, hash, size, version, updated_at";

Folder readFolderRow(Stmt& s) {
  return Folder{s.text(0), s.text(1), s.text(2), s.text(3), s.optText(4), s.text(5)};
}

FileRecord readFileRow(Stmt& s) {
  return FileRecord{s.text(0), s.text(1),    s.text(2),    s.text(3),
                    s.text(4), s.integer(5), s.integer(6), s.text(7)};
}

std::string displayName(const std::string& email) {
  size_t at = email.find('@');
  return at == std::string::npos ? email : email.substr(0, at);
}

}  // namespace

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = QV_TRY(Db::Open(path));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  QV_TRY(store->migrate());
  return store;
}

Result<> Store::migrate() {
  std::lock_guard lock(mu_);
  QV_TRY(db_->exec(kSchema));
  // Data directories made before uploads named their base lack the column.
  auto q = QV_TRY(db_->prepare("SELECT 1 FROM pragma_table_info('uploads') WHERE name = ?"));
  q->bindAll("base_hash");
  if (QV_TRY(q->step())) return {};
  return db_->exec("ALTER TABLE uploads ADD COLUMN base_hash TEXT");
}

Result<User> Store::ensureUser(const std::string& email) {
  std::lock_guard lock(mu_);
  return db_->transaction([&]() -> Result<User> {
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
  std::lock_guard lock(mu_);
  auto q = QV_TRY(db_->prepare("SELECT id, email, name FROM users WHERE id = ?"));
  q->bindAll(userId);
  if (!QV_TRY(q->step())) return std::optional<User>();
  return User{q->text(0), q->text(1), q->text(2)};
}

Result<> Store::addToken(const std::string& token, const std::string& userId) {
  const std::string hash = sha256Hex(token);
  std::lock_guard lock(mu_);
  auto q =
      QV_TRY(db_->prepare("INSERT INTO tokens(token_hash, user_id, created_at) VALUES(?, ?, ?)"));
  q->bindAll(hash, userId, nowRfc3339());
  QV_TRY(q->run());
  tokenCache_[hash] = userId;
  return {};
}

Result<std::optional<std::string>> Store::userIdForToken(const std::string& token) {
  const std::string hash = sha256Hex(token);
  std::lock_guard lock(mu_);
  if (auto it = tokenCache_.find(hash); it != tokenCache_.end()) return it->second;
  auto q = QV_TRY(db_->prepare("SELECT user_id FROM tokens WHERE token_hash = ?"));
  q->bindAll(hash);
  if (!QV_TRY(q->step())) return std::optional<std::string>();
  std::string userId = q->text(0);
  tokenCache_[hash] = userId;
  return userId;
}

Result<std::vector<Folder>> Store::folders(const std::string& userId) {
  std::lock_guard lock(mu_);
  auto q = QV_TRY(db_->prepare(
      fmt::format("SELECT {} FROM folders WHERE user_id = ? ORDER BY seq", kFolderColumns)));
  q->bindAll(userId);
  std::vector<Folder> out;
  while (QV_TRY(q->step())) out.push_back(readFolderRow(*q));
  return out;
}

Result<std::optional<Folder>> Store::folder(const std::string& userId,
                                            const std::string& folderId) {
  std::lock_guard lock(mu_);
  auto q = QV_TRY(db_->prepare(
      fmt::format("SELECT {} FROM folders WHERE user_id = ? AND id = ?", kFolderColumns)));
  q->bindAll(userId, folderId);
  if (!QV_TRY(q->step())) return std::optional<Folder>();
  return readFolderRow(*q);
}

Result<std::pair<Folder, bool>> Store::createFolder(const std::string& userId,
                                                    const std::string& name,
                                                    const std::optional<std::string>& parentId) {
  std::lock_guard lock(mu_);
  return db_->transaction([&]() -> Result<std::pair<Folder, bool>> {
    std::string path = "/" + name;
    if (parentId) {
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
    return std::pair(f, true);
  });
}

Result<std::vector<FileRecord>> Store::files(const std::string& userId) {
  std::lock_guard lock(mu_);
  auto q = QV_TRY(db_->prepare(fmt::format(
      "SELECT {} FROM files WHERE user_id = ? ORDER BY folder_id, path", kFileColumns)));
  q->bindAll(userId);
  std::vector<FileRecord> out;
  while (QV_TRY(q->step())) out.push_back(readFileRow(*q));
  return out;
}

Result<std::optional<FileRecord>> Store::file(const std::string& userId,
                                              const std::string& folderId,
                                              const std::string& path) {
  std::lock_guard lock(mu_);
  return currentFileLocked(userId, folderId, path);
}

Result<std::optional<FileRecord>> Store::currentFileLocked(const std::string& userId,
                                                           const std::string& folderId,
                                                           const std::string& path) {
  auto q = QV_TRY(db_->prepare(fmt::format(
      "SELECT {} FROM files WHERE user_id = ? AND folder_id = ? AND path = ?", kFileColumns)));
  q->bindAll(userId, folderId, path);
  if (!QV_TRY(q->step())) return std::optional<FileRecord>();
  return readFileRow(*q);
}

Result<StoredFile> Store::storeFileLocked(const std::string& userId, const NewFile& f,
                                          const std::string& now) {
  StoredFile out;
  const std::optional<FileRecord> current = QV_TRY(currentFileLocked(userId, f.folderId, f.path));
  if (f.baseHash) {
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
    auto q = QV_TRY(db_->prepare("INSERT OR IGNORE INTO blobs(hash, size) VALUES(?, ?)"));
    q->bindAll(f.hash, f.size);
    QV_TRY(q->run());
  }
  {
    auto q = QV_TRY(db_->prepare("INSERT OR IGNORE INTO user_blobs(user_id, hash) VALUES(?, ?)"));
    q->bindAll(userId, f.hash);
    QV_TRY(q->run());
  }
  if (current) {
    out.file = *current;
    out.file.hash = f.hash;
    out.file.size = f.size;
    out.file.version = current->version + 1;
    out.file.updatedAt = now;
    auto q = QV_TRY(db_->prepare(
        "UPDATE files SET hash = ?, size = ?, version = ?, updated_at = ? WHERE id = ?"));
    q->bindAll(out.file.hash, out.file.size, out.file.version, now, out.file.id);
    QV_TRY(q->run());
  } else {
    out.created = true;
    out.file = FileRecord{randomHex(16), userId, f.folderId, f.path, f.hash, f.size, 1, now};
    auto q = QV_TRY(db_->prepare(
        "INSERT INTO files(id, user_id, folder_id, path, hash, size, version, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    q->bindAll(out.file.id, userId, f.folderId, f.path, f.hash, f.size, out.file.version, now);
    QV_TRY(q->run());
  }
  auto q = QV_TRY(db_->prepare("UPDATE folders SET updated_at = ? WHERE id = ?"));
  q->bindAll(now, f.folderId);
  QV_TRY(q->run());
  return out;
}

Result<std::vector<StoredFile>> Store::storeFiles(const std::string& userId,
                                                  const std::vector<NewFile>& files) {
  std::lock_guard lock(mu_);
  const std::string now = nowRfc3339();
  return db_->transaction([&]() -> Result<std::vector<StoredFile>> {
    std::vector<StoredFile> out;
    for (const NewFile& f : files) out.push_back(QV_TRY(storeFileLocked(userId, f, now)));
    return out;
  });
}

Result<Deletion> Store::deleteFile(const std::string& userId, const std::string& folderId,
                                   const std::string& path,
                                   const std::optional<std::string>& baseHash) {
  std::lock_guard lock(mu_);
  return db_->transaction([&]() -> Result<Deletion> {
    std::optional<FileRecord> current = QV_TRY(currentFileLocked(userId, folderId, path));
    if (!current) return Deletion{};
    if (baseHash && current->hash != *baseHash) return Deletion{current, true};
    auto del = QV_TRY(db_->prepare("DELETE FROM files WHERE id = ?"));
    del->bindAll(current->id);
    QV_TRY(del->run());
    auto upd = QV_TRY(db_->prepare("UPDATE folders SET updated_at = ? WHERE id = ?"));
    upd->bindAll(nowRfc3339(), folderId);
    QV_TRY(upd->run());
    return Deletion{current, false};
  });
}

Result<std::optional<int64_t>> Store::contentSize(const std::string& userId,
                                                  const std::string& hash) {
  std::lock_guard lock(mu_);
  auto q =
      QV_TRY(db_->prepare("SELECT b.size FROM user_blobs u JOIN blobs b ON b.hash = u.hash "
                          "WHERE u.user_id = ? AND u.hash = ?"));
  q->bindAll(userId, hash);
  if (!QV_TRY(q->step())) return std::optional<int64_t>();
  return q->integer(0);
}

Result<std::string> Store::createUpload(const Upload& upload) {
  std::lock_guard lock(mu_);
  std::string id = randomHex(16);
  auto q = QV_TRY(db_->prepare(
      "INSERT INTO uploads(id, user_id, folder_id, path, hash, size, base_version, created_at, "
      "base_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  q->bindAll(id, upload.userId, upload.folderId, upload.path, upload.hash, upload.size,
             upload.baseVersion, nowRfc3339(), upload.baseHash);
  QV_TRY(q->run());
  return id;
}

Result<std::optional<Upload>> Store::upload(const std::string& userId,
                                            const std::string& uploadId) {
  std::lock_guard lock(mu_);
  auto q = QV_TRY(
      db_->prepare("SELECT id, user_id, folder_id, path, hash, size, base_version, done, base_hash "
                   "FROM uploads WHERE user_id = ? AND id = ?"));
  q->bindAll(userId, uploadId);
  if (!QV_TRY(q->step())) return std::optional<Upload>();
  return Upload{q->text(0),    q->text(1),    q->text(2),         q->text(3),   q->text(4),
                q->integer(5), q->integer(6), q->integer(7) != 0, q->optText(8)};
}

Result<StoredFile> Store::completeUpload(const std::string& userId, const std::string& uploadId) {
  std::lock_guard lock(mu_);
  const std::string now = nowRfc3339();
  return db_->transaction([&]() -> Result<StoredFile> {
    NewFile f;
    {
      auto q =
          QV_TRY(db_->prepare("SELECT folder_id, path, hash, size, done, base_hash FROM uploads "
                              "WHERE user_id = ? AND id = ?"));
      q->bindAll(userId, uploadId);
      if (!QV_TRY(q->step())) return fail(httpError(404, "unknown upload id"));
      if (q->integer(4) != 0) return fail(httpError(409, "upload id already used"));
      f = NewFile{q->text(0), q->text(1), q->text(2), q->integer(3), q->optText(5)};
    }
    StoredFile stored = QV_TRY(storeFileLocked(userId, f, now));
    if (stored.outcome == StoreOutcome::refused) return stored;
    auto done = QV_TRY(db_->prepare("UPDATE uploads SET done = 1 WHERE id = ?"));
    done->bindAll(uploadId);
    QV_TRY(done->run());
    return stored;
  });
}

bool Store::claimUpload(const std::string& uploadId) {
  std::lock_guard lock(mu_);
  return claimedUploads_.insert(uploadId).second;
}

void Store::releaseUpload(const std::string& uploadId) {
  std::lock_guard lock(mu_);
  claimedUploads_.erase(uploadId);
}

}  // namespace quorvel::devserver
