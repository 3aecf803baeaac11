// The paths a warning was given for, so that each is warned about once per
// process rather than at every look.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace quorvel {

class WarnedPaths {
 public:
  // Whether path was not warned about yet (it is remembered from now on).
  // Past kMaxRemembered paths the record starts afresh, so memory stays
  // bounded at the cost of a repeated warning. Thread-safe.
  bool firstTime(const std::string& path) {
    std::lock_guard lock(mu_);
    if (paths_.size() >= kMaxRemembered) paths_.clear();
    return paths_.insert(path).second;
  }

 private:
  // Enough for any real tree.
  static constexpr size_t kMaxRemembered = 100000;

  std::mutex mu_;
  std::unordered_set<std::string> paths_;  // under mu_
};

}  // namespace quorvel
