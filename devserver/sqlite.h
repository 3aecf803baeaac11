// A thin layer over SQLite: one connection, its prepared statements cached
// by SQL text, and errors as Error values that carry SQLite's message.
//
// Not thread-safe: the owner serialises every use of a Db (Store does so
// with its own mutex). Statements are owned by the Db and reset on reuse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::devserver {

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds in order, from parameter 1.
  template <class... Args>
  Stmt& bindAll(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  void bind(int index, const std::optional<std::string>& value);

  // One step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Result<> run();

  std::string text(int column);
  std::optional<std::string> optText(int column);
  int64_t integer(int column);

  void reset();

 private:
  sqlite3_stmt* stmt_;
};

// A cached statement in use; reset when the reference goes away, so that no
// statement keeps a read transaction open between uses.
class StmtRef {
 public:
  explicit StmtRef(Stmt* stmt) : stmt_(stmt) {}
  ~StmtRef() {
    if (stmt_) stmt_->reset();
  }
  StmtRef(StmtRef&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  StmtRef& operator=(StmtRef&&) = delete;
  Stmt* operator->() const { return stmt_; }
  Stmt& operator*() const { return *stmt_; }

 private:
  Stmt* stmt_;
};

class Db {
 public:
  // Opens (creating) the database file in WAL mode with full syncing, so a
  // committed transaction survives a crash of the process or the machine.
  // A lock held by another connection is waited for, up to five seconds.
  // The journal is checkpointed into the database every 32 MiB.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();

  Result<> exec(std::string_view sql);
  // Whether a transaction is open.
  bool inTransaction() const;
  // The cached statement for sql, with no bindings.
  Result<StmtRef> prepare(const std::string& sql);

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  Error error(std::string_view what) const;

  sqlite3* db_;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> statements_;
};

}  // namespace quorvel::devserver
