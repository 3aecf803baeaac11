// The daemon's shared byte rates.
#include "cli/transfer_limits.h"

namespace quorvel::cli {

namespace {

// The limiter holds plain numbers, so the 0 that apply stores for an unset rate is turned back
// into an empty value here, and unlimited is not reported as a limit of zero.
std::optional<int64_t> limitOf(const http::RateLimiter& limiter) {
  const int64_t rate = limiter.rate();
  return rate > 0 ? std::optional<int64_t>(rate) : std::nullopt;
}

}  // namespace

void TransferLimits::apply(const ClientConfig& config) {
  upload.setRate(config.MaxUploadRate.value_or(0));
  download.setRate(config.MaxDownloadRate.value_or(0));
}

RateLimits TransferLimits::current() const {
  return {.upload = limitOf(upload), .download = limitOf(download)};
}

}  // namespace quorvel::cli
