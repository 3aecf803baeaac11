/*
 * Runs blocking HTTP exchanges over libcurl, with in-memory and file byte sources for upload
 * bodies. The three kinds of exchange (a small request, a multipart form and a streamed download)
 * differ only in the options they set in a callback; run does the rest, from checking the URL and
 * borrowing a pooled handle to turning curl's result into a status or an error. The state of one
 * exchange lives in a Transfer on the caller's stack, which curl's callbacks reach by pointer, so
 * it must outlive the perform call. Threads share the handle pool, the DNS and TLS session caches
 * and the cancel flag.
 */
#include "synccore/remote/http.h"

#include "synccore/remote/rate_limiter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>

#include "synccore/remote/rate_limiter.h"
#include "synccore/remote/transfer.h"
#include "synccore/remote/trust.h"

namespace quorvel::http {

namespace {

// Idle handles kept beyond this are closed; more threads than this at once
// still work, they just open connections of their own.
constexpr size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;
// Streamed bodies move in large pieces: fewer system calls and callbacks
// per byte (curl's own default is 16 KiB down, 64 KiB up).
constexpr long kReceiveBufferSize = 1024 * 1024;
constexpr long kSendBufferSize = 512 * 1024;

// libcurl must be set up once before any thread uses it.
void globalInit() {
  // Each Client constructor calls this; the flag lets the first call do the setup and makes
  // concurrent ones wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

Result<HeaderList> headerList(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list untouched and still owned by list, so returning here
    // frees it.
    if (next == nullptr) return fail(Error("http: out of memory for headers"));
    (void)list.release();
    // Appending returns the head of the list, usually the same pointer as before. Ownership was
    // released first because reset would otherwise free the very list it is about to hold.
    list.reset(next);
  }
  return list;
}

struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Refuses what curl would otherwise accept by guessing: a URL without an
// http or https scheme, or one with blanks or control characters.
Result<> checkURL(std::string_view method, const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail(Error("http: out of memory for URL"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  // Copied because the text belongs to curl and is freed on the next line.
  std::string schemeText = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return fail(Error(fmt::format("{} \"{}\": invalid URL: {}", method, url, curl_url_strerror(rc)),
                      std::make_error_code(std::errc::invalid_argument)));
  }
  // curl can parse other schemes it knows, such as ftp, so a URL that parsed well may still be
  // refused here.
  if (schemeText != "http" && schemeText != "https") {
    return fail(
        Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", method, url, schemeText),
              std::make_error_code(std::errc::invalid_argument)));
  }
  return {};
}

}  // namespace

// --- byte sources ----------------------------------------------------------

Result<size_t> StringSource::readAt(int64_t offset, char* buf, size_t n) {
  if (offset < 0 || offset >= size()) return 0;
  // Clips the read at the end of the data: with 10 bytes, offset 8 and n 4, 2 bytes are copied. An
  // offset at or past the end gives 0.
  const size_t count = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, count);
  return count;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("stat " + path, err));
  }
  return std::unique_ptr<FileSource>(new FileSource(path, fd, st.st_size));
}

FileSource::~FileSource() {
  ::close(fd_);
}

Result<size_t> FileSource::readAt(int64_t offset, char* buf, size_t n) {
  if (offset < 0 || offset >= size_) return 0;
  n = std::min<size_t>(n, static_cast<size_t>(size_ - offset));
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads can repeat
    // or jump back without a seek. It may return fewer bytes than asked, which is passed on as it
    // is.
    const ssize_t got = ::pread(fd_, buf, n, offset);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      // The offset is below the size taken at open, so the file has shrunk since. This is an error
      // rather than a normal end because the form upload has already announced that size.
      return fail(errorf("read {}: file ended before its size of {} bytes", path_, size_));
    }
    if (errno != EINTR) return fail(Error::fromErrno("read " + path_, errno));
  }
}

// --- the client ------------------------------------------------------------

struct Client::Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum, so DNS lookups do not wait
  // for TLS session access.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The access mode is ignored: shared and exclusive requests both take the mutex exclusively.
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }

  Share() {
    handle = curl_share_init();
    // Without a share handle the client still works; configure then leaves the option out and each
    // handle keeps its own caches.
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    // Not the connection cache: sharing it between threads is unsafe in
    // libcurl 7.88. Each pooled handle keeps its own connections instead.
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }
};

// A handle borrowed from the pool for one exchange.
class Client::Lease {
 public:
  explicit Lease(Client& client) : client_(client), handle_(client.acquire()) {}
  ~Lease() {
    if (handle_ != nullptr) client_.release(handle_);
  }
  // A copy would return the same handle to the pool twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return static_cast<CURL*>(handle_); }

 private:
  Client& client_;
  void* handle_;
};

Client::Client(Options options)
    : options_(std::move(options)), trust_(TrustAnchors::load(trustSources(options_.caFile))) {
  // Must run before Share is built, since that already calls into libcurl.
  globalInit();
  share_ = std::make_unique<Share>();
}

Client::~Client() {
  // Runs before the members are destroyed, so the pooled handles let go of the share before share_
  // is cleaned up; curl refuses to free a share still in use.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::acquire() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connections are the likeliest to be still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::release(void* handle) {
  {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  // Closing a handle also closes its connections, so it is done after the pool lock is released.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

namespace {

// Options every exchange has; the handle keeps its open connections across
// the reset.
void configure(CURL* h, CURLSH* share, const TrustAnchors& trust, const std::string& url,
               curl_slist* headers, Transfer& t) {
  // Clears what the previous exchange set, including pointers to its Transfer and header list,
  // which are gone by now.
  curl_easy_reset(h);
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Keeps curl from using signals for timeouts, which do not work well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, t.noProxy.c_str());
  // curl keeps only the pointers to the header list and the error buffer, so both must live until
  // the transfer ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  useTrustAnchors(h, trust);
}

void streamLimits(CURL* h, const Timeouts& limits) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // There is no limit on total time, so a large file may take as long as it needs while bytes
  // flow. With a limit of 1000 bytes and a time of 30, for example, the transfer ends after 30
  // seconds below 1000 bytes per second.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
}

}  // namespace

Result<long> Client::run(std::string_view method, const std::string& url,
                         const std::vector<std::string>& headerLines, Transfer& t,
                         const std::function<void(void*)>& setup) {
  QV_TRY(checkURL(method, url));
  if (cancelled_.load())
    return fail(Error(fmt::format("{} \"{}\": cancelled", method, url), Errc::stopped));
  HeaderList headers = QV_TRY(headerList(headerLines));
  Lease lease(*this);
  CURL* h = lease.get();
  if (h == nullptr) return fail(Error("http: cannot create a transfer"));
  configure(h, share_->handle, *trust_, url, headers.get(), t);
  t.cancelled = &cancelled_;
  t.uploadLimiter = options_.uploadLimiter;
  t.downloadLimiter = options_.downloadLimiter;
  t.maxBody = options_.maxAnswerBytes;
  // curl calls the progress function only when NOPROGRESS is 0, and that function is how a running
  // transfer notices cancellation.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Comes after the common settings so that an exchange can adjust them, as send does when it
  // lowers t.maxBody.
  setup(h);
  const CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  // Adds 0 when the exchange reused an open connection.
  connectionsOpened_ += connects;
  // Checked before curl's code, which would say only that a callback stopped the transfer and not
  // why.
  if (t.callbackError) return fail(*std::move(t.callbackError));
  // A status refused by receive()'s filter ends the transfer on purpose.
  const bool refused = rc == CURLE_WRITE_ERROR && t.decided && !t.accepted;
  // A refused status is a result, not a failure: if the filter turns down a 404, rc is
  // CURLE_WRITE_ERROR, yet the caller gets 404 back.
  if (rc != CURLE_OK && !refused) {
    return fail(explainTrustFailure(transportError(t, rc, method, url), rc, h, *trust_));
  }
  return responseStatus(h);
}

Result<Response> Client::send(const Request& request) {
  // A request body in memory (a batch of small files) counts against the
  // upload rate before it goes.
  if (request.method == "POST" && options_.uploadLimiter != nullptr &&
      !options_.uploadLimiter->take(static_cast<int64_t>(request.body.size()), &cancelled_)) {
    // The wait for the limiter comes before run, so it does not use up the exchange's total
    // timeout.
    return fail(
        Error(fmt::format("{} \"{}\": cancelled", request.method, request.url), Errc::stopped));
  }
  Transfer t;
  const long status = QV_TRY(run(request.method, request.url, request.headers, t, [&](void* p) {
    CURL* h = static_cast<CURL*>(p);
    // A request can lower the client's limit but not raise it: with a client limit of 8 MiB,
    // asking for 1 gives 1 and asking for 20 gives 8. Zero keeps the client's limit.
    if (request.maxAnswerBytes > 0) t.maxBody = std::min(t.maxBody, request.maxAnswerBytes);
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl does not copy the body; it stays valid because the caller's request outlives the
      // blocking run. The explicit size lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  }));
  return Response{.status = status, .body = std::move(t.body)};
}

Result<Response> Client::sendForm(const std::string& url, const std::vector<std::string>& headers,
                                  const Form& form) {
  Transfer t;
  t.source = form.file;
  // Declared outside the callback because curl reads the parts during the transfer, after the
  // callback has returned.
  std::unique_ptr<curl_mime, MimeFree> mime;
  // The body follows the header at once: curl would otherwise ask for the
  // server's go-ahead first on bodies over 1 MiB, a round trip per file (and
  // up to a second where nobody answers it).
  std::vector<std::string> headerLines = headers;
  // A header with nothing after the colon tells curl to leave that header out.
  headerLines.emplace_back("Expect:");
  const long status = QV_TRY(run("POST", url, headerLines, t, [&](void* p) {
    CURL* h = static_cast<CURL*>(p);
    mime.reset(curl_mime_init(h));
    for (const Form::Field& field : form.fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, field.name.c_str());
      // Field names and values are copied into the part, and the given length allows zero bytes in
      // a value.
      curl_mime_data(part, field.value.data(), field.value.size());
    }
    if (form.file != nullptr) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, form.fileField.c_str());
      curl_mime_filename(part, form.fileName.c_str());
      curl_mime_type(part, form.fileType.c_str());
      // The file is read piece by piece during the transfer instead of being loaded whole. The
      // seek callback lets curl go back and send the body again, for instance after a redirect,
      // and there is no free callback because the source belongs to the caller.
      curl_mime_data_cb(part, form.file->size(), &readSource, &seekSource, nullptr, &t);
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
    streamLimits(h, options_.timeouts);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  }));
  return Response{.status = status, .body = std::move(t.body)};
}

Result<long> Client::receive(const std::string& url, const std::vector<std::string>& headers,
                             const std::function<bool(long, int64_t)>& accept,
                             const BodySink& sink) {
  Transfer t;
  // Pointers to the caller's own functions, valid because run returns only once the transfer is
  // over.
  t.accept = &accept;
  t.sink = &sink;
  return run("GET", url, headers, t, [&](void* p) {
    CURL* h = static_cast<CURL*>(p);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Under a download rate, pieces small enough for the bytes to flow
    // evenly rather than a megabyte at a time.
    const long buffer = options_.downloadLimiter == nullptr
                            ? kReceiveBufferSize
                            : static_cast<long>(options_.downloadLimiter->pieceBytes(
                                  static_cast<size_t>(kReceiveBufferSize)));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    // Uses the stall limits rather than the total timeout that send sets, since the length of a
    // download is not known beforehand.
    streamLimits(h, options_.timeouts);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &streamBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  });
}

}  // namespace quorvel::http
