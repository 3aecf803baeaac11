#include "devserver/shared_flush.h"

namespace quorvel::devserver {

Result<> SharedFlush::run() {
  std::unique_lock lock(mu_);
  const uint64_t covering = started_ + 1;  // the first flush to start from now
  for (;;) {
    if (done_ >= covering) {
      // Only flushes that started after this call have finished since.
      if (error_) return fail(*error_);
      return {};
    }
    if (started_ == done_) {
      const uint64_t n = ++started_;
      lock.unlock();
      Result<> r = flush_();
      lock.lock();
      done_ = n;
      error_ = r ? std::nullopt : std::optional<Error>(r.error());
      flushed_.notify_all();
      return r;
    }
    ++waiting_;
    flushed_.wait(lock);
    --waiting_;
  }
}

size_t SharedFlush::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace quorvel::devserver
