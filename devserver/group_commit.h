// Writes of concurrent requests committed together. A write that comes
// while a transaction is being committed waits for that commit, then goes
// with every other write that waited into the next transaction, each in a
// savepoint of its own. One commit, with its one flush of the journal, then
// serves them all; a write that fails is rolled back alone and the others
// stay. A write alone goes at once, in a transaction of its own.
//
// Thread-safe. The connection is used only under the mutex given, which
// other users of the connection take too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace quorvel::devserver {

class Db;

class GroupCommit {
 public:
  GroupCommit(Db& db, std::mutex& dbMu) : db_(db), dbMu_(dbMu) {}

  // Runs write (under the connection's mutex) inside a transaction that may
  // hold other callers' writes too, and returns once it is committed. write
  // returns false when it failed: its changes are rolled back and the
  // caller keeps its own error. Fails with the commit's error when the
  // transaction could not be committed; no change of it stays then.
  Result<> run(const std::function<bool()>& write);

  // Writes waiting for the next transaction (for tests).
  size_t waiting();

 private:
  struct Pending {
    const std::function<bool()>* write = nullptr;
    Result<> committed;
    bool done = false;
  };

  // Runs the writes in one transaction and sets their `committed`.
  void commit(const std::vector<Pending*>& batch);

  Db& db_;
  std::mutex& dbMu_;
  std::mutex mu_;
  std::condition_variable done_;
  // Guarded by mu_:
  std::vector<Pending*> queue_;
  bool committing_ = false;
};

}  // namespace quorvel::devserver
