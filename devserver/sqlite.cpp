#include "devserver/sqlite.h"

#include <sqlite3.h>

namespace quorvel::devserver {

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

void Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not live until step().
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Stmt::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void Stmt::bind(int index, const std::optional<std::string>& value) {
  if (value) {
    bind(index, *value);
  } else {
    sqlite3_bind_null(stmt_, index);
  }
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, as later calls on the connection may replace it.
  Error e(fmt::format("sqlite: {}", sqlite3_errmsg(sqlite3_db_handle(stmt_))));
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<> Stmt::run() {
  while (QV_TRY(step())) {
  }
  return {};
}

std::string Stmt::text(int column) {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Asked after the text call, so it counts the UTF-8 bytes of the converted value. A NULL column
  // gives an empty string; optText() tells the two apart.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::optText(int column) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

int64_t Stmt::integer(int column) {
  return sqlite3_column_int64(stmt_, column);
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset() keeps bindings, so without this the next user would inherit old values.
  sqlite3_clear_bindings(stmt_);
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(fmt::format("open database {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_close(raw);
    return fail(std::move(e));
  }
  std::unique_ptr<Db> db(new Db(raw));
  // Another connection of the same file may hold a lock for a moment.
  sqlite3_busy_timeout(raw, 5000);
  QV_TRY(db->exec("PRAGMA journal_mode=WAL"));
  QV_TRY(db->exec("PRAGMA synchronous=FULL"));
  // A checkpoint runs inside a commit and copies each page changed since
  // the last one once, however often it changed: every 8192 pages (32 MiB)
  // of journal rather than SQLite's 1000, so that a run of writes to the
  // same pages copies them far less often.
  QV_TRY(db->exec("PRAGMA wal_autocheckpoint=8192"));
  QV_TRY(db->exec("PRAGMA foreign_keys=ON"));
  // Savepoints keep the pages they change in memory, not in a temporary
  // file (GroupCommit opens one per write).
  QV_TRY(db->exec("PRAGMA temp_store=MEMORY"));
  // Pages are read through a mapping of the file rather than a read call
  // each, and up to 64 MiB of them stay in the connection's cache: a batch
  // of writes with random keys touches pages all over the indexes, which a
  // small cache would read again and again.
  QV_TRY(db->exec("PRAGMA mmap_size=1073741824"));
  QV_TRY(db->exec("PRAGMA cache_size=-65536"));
  return db;
}

Db::~Db() {
  // sqlite3_close() refuses while statements are unfinalized, and members are destroyed only after
  // this body.
  statements_.clear();
  sqlite3_close(db_);
}

Error Db::error(std::string_view what) const {
  return Error(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db_)));
}

Result<> Db::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(fmt::format("sqlite: {}", msg ? msg : "error"));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

bool Db::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

Result<StmtRef> Db::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      return fail(error("prepare"));
    }
    it = statements_.emplace(sql, std::make_unique<Stmt>(raw)).first;
  }
  // Two live references for the same SQL share one Stmt, so release the first before preparing it
  // again.
  return StmtRef(it->second.get());
}

}  // namespace quorvel::devserver
