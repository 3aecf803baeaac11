/*
 * Computes the wait before a retry, tells errors that no repetition can mend from the rest, and
 * logs each retry. Nothing here keeps state: the caller counts the tries and passes the count as
 * n.
 */
#include "synccore/engine/retry.h"

#include <algorithm>

#include "synccore/log/logger.h"

namespace quorvel {

std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int n) {
  std::chrono::milliseconds wait = policy.first;
  // Stopping once wait reaches max keeps the doubling from overflowing for a large n. With 1 s and
  // 5 min it ends at 512 s, which min cuts to 300 s.
  for (int i = 1; i < n && wait < policy.max; ++i) wait *= 2;
  return std::min(wait, policy.max);
}

bool isPermanentFailure(const Error& err) {
  return err.is(Errc::refused) || err.is(Errc::unauthorized) || err.is(Errc::outside_sync_dir);
}

void logRetry(const RetryPolicy& policy, int n, std::chrono::milliseconds wait, const Error& err,
              std::string_view path) {
  if (n <= policy.quickTries) {
    log::printf("Retry {}/{} after {}: {}", n, policy.quickTries, log::seconds(wait), err);
  } else {
    log::printf("Retry {} after {}: {}", n, log::seconds(wait), err);
  }
  log::warn("sync of a path failed; trying again", {{"module", "sync"},
                                                    {"path", path},
                                                    {"attempt", n},
                                                    {"wait", log::seconds(wait)},
                                                    {"error", err}});
}

}  // namespace quorvel
