// The daemon's two shared byte rates, one for all uploads and one for all
// downloads (synccore/remote/rate_limiter.h), set from the configuration's
// max_upload_rate and max_download_rate when the daemon starts and again
// whenever `quorvel config` tells it of a change ({"op":"config-changed"}).
//
// The limiters are thread-safe; apply and current may be called from any
// thread while transfers draw from them.
#pragma once

#include "cli/config.h"
#include "cli/daemon_status.h"
#include "synccore/remote/rate_limiter.h"

namespace quorvel::cli {

struct TransferLimits {
  http::RateLimiter upload;
  http::RateLimiter download;

  // Takes the rates of config; an unset one is unlimited.
  void apply(const ClientConfig& config);
  // The rates in force; nothing for unlimited.
  RateLimits current() const;
};

}  // namespace quorvel::cli
