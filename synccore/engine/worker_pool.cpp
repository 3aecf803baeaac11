/*
 * Hands jobs from submit to the worker threads through a queue guarded by mu_; each worker loops
 * in run, taking the front job, until stopping_ is set.
 */
#include "synccore/engine/worker_pool.h"

namespace quorvel {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!threads_.empty()) jobs_.push_back(std::move(job));
  }
  if (threads_.empty()) {
    job();
    return;
  }
  cv_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked, so other workers can take jobs meanwhile and the job may itself call
    // submit.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quorvel
