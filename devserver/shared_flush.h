// A flush to disk shared by the callers that need one at about the same
// time (the content store's flush of its file system): a caller that comes while a flush runs,
// which may have started before the caller's writes ended, waits for it and then for the next one,
// which the first of the waiting callers runs for all of them. So callers at once cost at most two
// flushes in a row, and any number of them one flush each round.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace quorvel::devserver {

class SharedFlush {
 public:
  explicit SharedFlush(std::function<Result<>()> flush) : flush_(std::move(flush)) {}

  // Returns once a flush that started after the call began has finished:
  // what was written before the call is durable then. That flush's failure.
  Result<> run();

  // Callers waiting for another caller's flush (for tests).
  size_t waiting();

 private:
  const std::function<Result<>()> flush_;
  std::mutex mu_;
  std::condition_variable flushed_;
  // Guarded by mu_: flushes started and finished (one runs at a time), and
  // the failure of the last finished one.
  uint64_t started_ = 0;
  uint64_t done_ = 0;
  std::optional<Error> error_;
  size_t waiting_ = 0;
};

}  // namespace quorvel::devserver
