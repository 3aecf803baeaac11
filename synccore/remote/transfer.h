// One exchange of the HTTP client as curl runs it: the state that curl's
// callbacks share with the code that started the transfer, the callbacks
// themselves, and what a finished transfer comes to. Private to the client
// (http.cpp); nothing outside synccore/remote includes curl.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"
#include "synccore/remote/http.h"
#include "synccore/remote/rate_limiter.h"

namespace quorvel::http {

// Hosts reached without a proxy, for CURLOPT_NOPROXY: those of no_proxy (or
// NO_PROXY), and always the loopback interface.
std::string noProxyList();

// What the callbacks of one transfer share with the code that started it.
struct Transfer {
  CURL* handle = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string noProxy = noProxyList();
  // An error from the caller's sink or source; it ends the transfer and is
  // what the exchange returns.
  std::optional<Error> callbackError;

  // send() and sendForm(): the answer's body, and its limit.
  std::string body;
  int64_t maxBody = 0;

  // receive(): the status filter and the sink.
  const std::function<bool(long, int64_t)>* accept = nullptr;
  const BodySink* sink = nullptr;
  bool decided = false;
  bool accepted = false;

  // sendForm(): the file part's source and read position.
  ByteSource* source = nullptr;
  int64_t offset = 0;

  // The client's cancellation, looked at while the transfer runs.
  const std::atomic<bool>* cancelled = nullptr;

  // The client's shared rates, drawn from by readSource and by both write
  // callbacks; null for none.
  RateLimiter* uploadLimiter = nullptr;
  RateLimiter* downloadLimiter = nullptr;
};

// The callbacks, each given the Transfer as its user data.

// CURLOPT_XFERINFOFUNCTION: non-zero, which aborts the transfer, once the
// client is cancelled.
int checkCancelled(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// CURLOPT_WRITEFUNCTION for send() and sendForm(): appends the answer's body
// to Transfer::body; past Transfer::maxBody it stops the transfer with
// std::errc::file_too_large in Transfer::callbackError. Each piece is taken
// from Transfer::downloadLimiter, waiting as it says.
size_t collectBody(char* data, size_t size, size_t count, void* arg);

// CURLOPT_WRITEFUNCTION for receive(): at the first piece asks
// Transfer::accept about the status and announced length, then hands every
// piece to Transfer::sink; a refused status, or an error from the sink (kept
// in Transfer::callbackError), stops the transfer. Each piece is taken from
// Transfer::downloadLimiter, waiting as it says; a cancel while waiting
// stops the transfer.
size_t streamBody(char* data, size_t size, size_t count, void* arg);

// The read and seek callbacks of a file part (curl_mime_data_cb): read
// Transfer::source from Transfer::offset on; a read error stops the transfer
// and is kept in Transfer::callbackError. Under Transfer::uploadLimiter a
// read moves at most its piece size and waits for the bytes it read.
// Seeking is from the start only.
size_t readSource(char* buffer, size_t size, size_t count, void* arg);
int seekSource(void* arg, curl_off_t offset, int origin);

// The error of a transfer that failed with rc: `METHOD "URL": <curl's
// description>`, carrying Errc::timed_out for a time-out and Errc::stopped
// for a transfer aborted by checkCancelled.
Error transportError(const Transfer& t, CURLcode rc, std::string_view method,
                     const std::string& url);

// The HTTP status of the last answer on handle h (0 when none came).
long responseStatus(CURL* h);

}  // namespace quorvel::http
