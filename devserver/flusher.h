// Flushes many files to disk at once: each file's data (fdatasync) and each
// directory's entries (fsync) on threads of a small pool, all at the same
// time, so that a batch of files costs about one wait for the disk instead
// of one per file, and no other process's unwritten data is flushed with
// them (as a flush of the whole file system would).
//
// Thread-safe: callers may flush at the same time; their batches share the
// pool. The destructor waits for the pool's threads; no flush may be in
// progress then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvel::devserver {

class Flusher {
 public:
  explicit Flusher(size_t threads);
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Returns once the data of every file and the entries of every directory
  // are on disk; the first failure, naming its path, when one could not be
  // flushed (the others are flushed all the same).
  Result<> flush(const std::vector<std::string>& files, const std::vector<std::string>& dirs);

 private:
  struct Batch;
  // Flushes the batch's items until none is left untaken.
  static void work(Batch& batch);
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_: batches with items left to take, and the stop flag.
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::devserver
