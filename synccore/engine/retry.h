// How the engine tries failed work again.
//
// Work that fails stays pending and is tried again after a wait that
// starts at RetryPolicy::first and doubles each time up to
// RetryPolicy::max, for as long as it keeps failing: until it succeeds, a
// newer change of the path replaces it, or the failure is one that no
// repetition can mend (isPermanentFailure). The waits are the engine
// loop's timers; no thread sleeps through them.
//
// Pure functions, except logRetry, which logs.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace quorvel {

struct RetryPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{std::chrono::minutes(5)};
  // The first retries, logged as "Retry n/quickTries after ..." like a
  // short burst; the ones after them are the long tail of an outage.
  int quickTries = 3;
};

// The wait before retry n (1 for the first): first * 2^(n-1), at most max.
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int n);

// Whether trying again can never succeed: the server refused the request
// for good or refused the credentials, or the path leads out of the sync
// directory. A refusal because the server's file changed meanwhile
// (Errc::remote_changed) is not: a fresh comparison decides anew.
bool isPermanentFailure(const Error& err);

// "Retry n/quickTries after <wait>: <err>" for the quick tries, then
// "Retry n after <wait>: <err>"; plain log lines, each with a WARN record
// beside it that names the path, so that `quorvel logs --level warn` shows
// the failure too.
void logRetry(const RetryPolicy& policy, int n, std::chrono::milliseconds wait, const Error& err,
              std::string_view path);

}  // namespace quorvel
