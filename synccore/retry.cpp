#include <chrono>

#include "synccore/engine.h"
#include "synccore/logger.h"

namespace quorvel {

Result<> withRetry(int maxRetries, const std::function<Result<>()>& fn, Clock& clock) {
  Result<> last;
  for (int i = 0; i <= maxRetries; ++i) {
    last = fn();
    if (last) return last;
    // The server's refusal stands until the caller has read the server again,
    // and a path leading out of the sync directory keeps doing so.
    if (last.error().is(Errc::remote_changed) || last.error().is(Errc::outside_sync_dir)) {
      return last;
    }
    if (i < maxRetries) {
      const auto wait = std::chrono::seconds(1LL << i);
      log::printf("Retry {}/{} after {}: {}", i + 1, maxRetries, log::seconds(wait), last.error());
      clock.sleepFor(wait);
    }
  }
  return last;
}

}  // namespace quorvel
