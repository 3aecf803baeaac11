// A small fixed set of threads that run jobs in the order they were given.
//
// Thread-safe: submit may be called from any thread. stop() lets the jobs
// already running finish, drops the ones not started and joins the
// threads; the destructor stops the pool. With zero threads submit runs
// the job at once on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(threads_.size()); }
  // Runs job on a free thread, or on the caller's when the pool has none.
  // A job given after stop() is dropped.
  void submit(std::function<void()> job);
  // Returns once every thread has ended; jobs not yet started are dropped.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace quorvel
