// HTTP/1.1 exchanges over libcurl, the transport under the API client.
//
// One Client keeps a small pool of curl handles. Each exchange borrows an
// idle handle (or makes one), runs on the calling thread and gives it back,
// so the connection it holds is reused by the next exchange; several threads
// use the Client at once, each on its own handle and connection. The pool's
// lock is held only to take or return a handle, never across a transfer.
// Handles share their DNS and TLS session caches.
//
// Every exchange: TLS verified (peer and host name) against the system trust
// store and the anchors of synccore/remote/trust.h, proxies from
// the usual environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy; never for the loopback interface), redirects followed over http
// and https only (headers such as Authorization are not passed on to another
// host, port or scheme), HTTP/1.1 only.
//
// Time limits: send() bounds the whole exchange (Timeouts::total). The
// streamed transfers, sendForm() and receive(), have no total limit: they
// bound connecting (Timeouts::connect) and fail when the transfer stalls
// (fewer than stallBytesPerSecond for Timeouts::stall), so a large file on a
// healthy connection never runs out of time.
//
// Errors: a URL that is not http or https fails at once, carrying
// std::errc::invalid_argument. Transport failures become an Error whose message is
// `METHOD "URL": <curl's description>`; a time-out also carries
// Errc::timed_out. A refused server certificate adds where to make it
// trusted (trust.h's kUntrustedCertificateHint); trust anchors that cannot
// be read fail every exchange with the file's name. A body cut short (fewer bytes than announced)
// is an error, never a short success. An error from a caller's sink or source ends the transfer and
// is returned unchanged. After cancel() every exchange fails with Errc::stopped. The HTTP status is
// not judged here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::http {

class RateLimiter;

struct Timeouts {
  std::chrono::milliseconds total{30000};
  std::chrono::milliseconds connect{30000};
  std::chrono::seconds stall{30};  // curl counts this in whole seconds
  long stallBytesPerSecond = 16;
};

struct Options {
  Timeouts timeouts;
  // Answers read into memory (send, sendForm) fail once they grow past
  // this, with std::errc::file_too_large: far above any real answer (a
  // listing of a million files), far below what would exhaust memory.
  int64_t maxAnswerBytes = int64_t{256} << 20;
  // A PEM file of certificate authorities trusted beside the system store
  // and the files of SSL_CERT_FILE and CURL_CA_BUNDLE (trust.h); empty for
  // none. Read once, when the client is made.
  std::string caFile;
  // Shared byte rates (rate_limiter.h) that every body sent (a POST's body
  // in send(), the file part of sendForm()) and every body received draws
  // from; null for none. Not
  // owned: they must outlive the client.
  RateLimiter* uploadLimiter = nullptr;
  RateLimiter* downloadLimiter = nullptr;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with Content-Length for POST
  // A bound of its own on the answer, below the client's maxAnswerBytes;
  // 0 for none.
  int64_t maxAnswerBytes = 0;
};

struct Response {
  long status = 0;
  std::string body;
};

// Bytes to upload, readable from any offset so that the transfer can start
// over (for a redirect that keeps the body). Used by one transfer at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t size() const = 0;
  // Reads up to n bytes at offset into buf; 0 only at or past the end.
  virtual Result<size_t> readAt(int64_t offset, char* buf, size_t n) = 0;
};

// Bytes held in memory (not copied: they must outlive the source).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// An open file from its start to the size it had when opened. If the file
// shrinks meanwhile, reading fails rather than sending fewer bytes than the
// announced length.
class FileSource : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  int64_t size() const override { return size_; }
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;
  // The open file, for its metadata; reads go through readAt.
  int fd() const { return fd_; }

 private:
  FileSource(std::string path, int fd, int64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::string path_;
  int fd_;
  int64_t size_;
};

// A multipart/form-data body: text fields, then one file part.
struct Form {
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields;
  std::string fileField;       // the file part's field name
  std::string fileName;        // its file name
  std::string fileType;        // its content type
  ByteSource* file = nullptr;  // its content; not owned
};

// Receives a streamed body piece by piece, in order. An error ends the
// transfer.
using BodySink = std::function<Result<>(std::string_view piece)>;

class TrustAnchors;  // trust.h
struct Transfer;     // the state of one exchange, private to the client (transfer.h)

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer in memory, within Timeouts::total.
  Result<Response> send(const Request& request);

  // POSTs the form, streaming the file part from its source right after
  // the header (no "Expect: 100-continue" wait); the answer's body is read
  // into memory.
  Result<Response> sendForm(const std::string& url, const std::vector<std::string>& headers,
                            const Form& form);

  // GETs url and hands the body to sink as it arrives, if accept(status,
  // the announced Content-Length or -1) says so; otherwise the body is
  // dropped unread. Returns the status.
  Result<long> receive(const std::string& url, const std::vector<std::string>& headers,
                       const std::function<bool(long status, int64_t contentLength)>& accept,
                       const BodySink& sink);

  // Connections opened so far (a measure of connection reuse).
  int64_t connectionsOpened() const { return connectionsOpened_.load(); }

  // Ends the exchanges under way (within about a second) and fails every
  // later one at once, with Errc::stopped. Final; any thread.
  void cancel() { cancelled_.store(true); }

 private:
  struct Share;
  class Lease;
  friend class Lease;

  void* acquire();
  void release(void* handle);
  // Borrows a handle, applies the common options and setup(handle), runs the
  // transfer and returns the final status.
  Result<long> run(std::string_view method, const std::string& url,
                   const std::vector<std::string>& headers, Transfer& t,
                   const std::function<void(void* handle)>& setup);

  const Options options_;
  const std::shared_ptr<const TrustAnchors> trust_;
  std::unique_ptr<Share> share_;
  std::atomic<int64_t> connectionsOpened_{0};
  std::atomic<bool> cancelled_{false};

  // Idle curl handles, each with the connections it keeps open.
  std::mutex poolMu_;
  std::vector<void*> idle_;  // guarded by poolMu_
};

}  // namespace quorvel::http
