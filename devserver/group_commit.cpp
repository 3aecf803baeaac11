#include "devserver/group_commit.h"

#include "devserver/sqlite.h"

namespace quorvel::devserver {

namespace {

// Ends the open transaction after a failure; the failure stays the error,
// with a rollback that failed too in front of it.
Error abandon(Db& db, Error cause) {
  if (!db.inTransaction()) return cause;
  if (auto r = db.exec("ROLLBACK"); !r) {
    return wrapf(std::move(cause), "roll back ({}) after", r.error().message());
  }
  return cause;
}

}  // namespace

Result<> GroupCommit::run(const std::function<bool()>& write) {
  Pending me;
  me.write = &write;
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (committing_) {
      done_.wait(lock);
      continue;
    }
    // No commit runs: this caller commits everything that waits, its own
    // write among it.
    committing_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    lock.unlock();
    commit(batch);
    lock.lock();
    for (Pending* p : batch) p->done = true;
    committing_ = false;
    done_.notify_all();
  }
  return me.committed;
}

size_t GroupCommit::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void GroupCommit::commit(const std::vector<Pending*>& batch) {
  std::lock_guard lock(dbMu_);
  auto failAll = [&](const Error& e) {
    for (Pending* p : batch) p->committed = fail(e);
  };
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return failAll(r.error());
  for (Pending* p : batch) {
    if (auto r = db_.exec("SAVEPOINT write"); !r) return failAll(abandon(db_, r.error()));
    const bool ok = (*p->write)();
    // Some failures (a full disk, an I/O error) end the whole transaction
    // at once; the writes after them would run outside of it.
    if (!db_.inTransaction()) return failAll(Error("sqlite: the transaction was rolled back"));
    if (!ok) {
      if (auto r = db_.exec("ROLLBACK TO write"); !r) return failAll(abandon(db_, r.error()));
    }
    if (auto r = db_.exec("RELEASE write"); !r) return failAll(abandon(db_, r.error()));
  }
  if (auto r = db_.exec("COMMIT"); !r) return failAll(abandon(db_, r.error()));
  for (Pending* p : batch) p->committed = {};
}

}  // namespace quorvel::devserver
