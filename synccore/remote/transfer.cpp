// One exchange of the HTTP client as curl runs it.
#include "synccore/remote/transfer.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel::http {

// Hosts reached without a proxy: those of no_proxy (or NO_PROXY), and always
// this machine itself, so that a proxy set for the outside world does not
// swallow requests to a server on the loopback interface.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string configured = env != nullptr ? env : "";
  if (configured == "*") return configured;
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  return configured.empty() ? std::string(kLoopback) : configured + "," + std::string(kLoopback);
}

// curl calls it often while data flows and about once a second when none
// does; a non-zero answer aborts the transfer.
int checkCancelled(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->cancelled->load() ? 1 : 0;
}

namespace {

// Waits for the download rate to grant n bytes received; false once the
// client is cancelled meanwhile.
bool paceDownload(Transfer& t, size_t n) {
  if (t.downloadLimiter == nullptr ||
      t.downloadLimiter->take(static_cast<int64_t>(n), t.cancelled)) {
    return true;
  }
  t.callbackError = Error("transfer cancelled", make_error_code(Errc::stopped));
  return false;
}

}  // namespace

size_t collectBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (static_cast<int64_t>(t->body.size() + size * count) > t->maxBody) {
    t->callbackError = Error(fmt::format("answer larger than {} bytes", t->maxBody),
                             std::make_error_code(std::errc::file_too_large));
    return 0;
  }
  if (t->body.empty()) {
    // Room for the whole answer at once when its length is announced.
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && length <= t->maxBody) t->body.reserve(static_cast<size_t>(length));
  }
  t->body.append(data, size * count);
  if (!paceDownload(*t, size * count)) return 0;
  return size * count;
}

size_t streamBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (!t->decided) {
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->decided = true;
    t->accepted = (*t->accept)(status, static_cast<int64_t>(length));
  }
  if (!t->accepted) return CURL_WRITEFUNC_ERROR;
  if (!paceDownload(*t, size * count)) return CURL_WRITEFUNC_ERROR;
  auto r = (*t->sink)(std::string_view(data, size * count));
  if (!r) {
    t->callbackError = std::move(r).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

size_t readSource(char* buffer, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const int64_t left = t->source->size() - t->offset;
  size_t want = std::min<size_t>(size * count, static_cast<size_t>(std::max<int64_t>(left, 0)));
  if (want == 0) return 0;
  if (t->uploadLimiter != nullptr) want = t->uploadLimiter->pieceBytes(want);
  auto n = t->source->readAt(t->offset, buffer, want);
  if (!n) {
    t->callbackError = std::move(n).error();
    return CURL_READFUNC_ABORT;
  }
  t->offset += static_cast<int64_t>(*n);
  if (t->uploadLimiter != nullptr &&
      !t->uploadLimiter->take(static_cast<int64_t>(*n), t->cancelled)) {
    return CURL_READFUNC_ABORT;  // cancelled: transportError tells it
  }
  return *n;
}

int seekSource(void* arg, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > t->source->size()) return CURL_SEEKFUNC_FAIL;
  t->offset = offset;
  return CURL_SEEKFUNC_OK;
}

Error transportError(const Transfer& t, CURLcode rc, std::string_view method,
                     const std::string& url) {
  const std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
  std::error_code code;
  if (rc == CURLE_OPERATION_TIMEDOUT) code = make_error_code(Errc::timed_out);
  if (rc == CURLE_ABORTED_BY_CALLBACK) code = make_error_code(Errc::stopped);
  return Error(fmt::format("{} \"{}\": {}", method, url, detail), code);
}

long responseStatus(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace quorvel::http
