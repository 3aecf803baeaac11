// A plain libcurl client for the server's tests: one easy handle, so that
// requests of one client reuse their connection. Header-only, test use only.
//
// Not thread-safe: one TestHttp per thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::devserver::testing {

// libcurl's global set-up must run before any thread uses it.
inline const bool kCurlReady = (curl_global_init(CURL_GLOBAL_DEFAULT), true);

struct HttpResult {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string error;  // curl's message when the transfer failed

  // Parses without exceptions: a body that is not JSON, such as the empty one of a refused
  // connection, gives a discarded value.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// All requests go through send(), which sets up the one curl handle afresh each time. The object
// owns that handle for its whole life.
class TestHttp {
 public:
  explicit TestHttp(std::string baseUrl, std::string token = "")
      : base_(std::move(baseUrl)), token_(std::move(token)), curl_(curl_easy_init()) {}
  ~TestHttp() { curl_easy_cleanup(curl_); }
  // A copy would clean up the same handle twice.
  TestHttp(const TestHttp&) = delete;
  TestHttp& operator=(const TestHttp&) = delete;

  // Takes effect with the next request, since send() builds the Authorization header each time.
  void setToken(std::string token) { token_ = std::move(token); }
  // Trusts this CA file for HTTPS.
  void setCaFile(std::string path) { caFile_ = std::move(path); }

  HttpResult get(const std::string& path) { return send("GET", path, nullptr, {}); }
  HttpResult post(const std::string& path, const std::string& body,
                  std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return send("POST", path, &body, std::move(headers));
  }
  HttpResult post(const std::string& path, const nlohmann::json& body) {
    return post(path, body.dump());
  }
  // For other methods or headers; a null body sends none. Unlike post(), it adds no content type
  // of its own.
  HttpResult request(const std::string& method, const std::string& path, const std::string* body,
                     std::vector<std::string> headers) {
    return send(method, path, body, std::move(headers));
  }

  // The chunk upload as the client sends it: a "upload_id" field and a
  // "data" file part named "chunk", through curl's MIME writer.
  HttpResult uploadChunk(const std::string& uploadId, const std::string& content,
                         std::string* sentBody = nullptr) {
    curl_mime* mime = curl_mime_init(curl_);
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, "upload_id");
    // The explicit length keeps zero bytes, which matters for the file content below.
    curl_mime_data(field, uploadId.data(), uploadId.size());
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, "data");
    curl_mime_filename(file, "chunk");
    curl_mime_type(file, "application/octet-stream");
    curl_mime_data(file, content.data(), content.size());
    // Must be set before send(), which installs the debug hook only when it finds a target here.
    sent_ = sentBody;
    if (sentBody) sentBody->clear();
    HttpResult r = send("POST", "/api/sync/upload/chunk", nullptr, {}, mime);
    // Otherwise later requests would go on writing into the caller's string.
    sent_ = nullptr;
    curl_mime_free(mime);
    return r;
  }

 private:
  // May run several times per answer, so it appends. Returning anything but the full byte count
  // makes curl abort the transfer.
  static size_t onData(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* me = static_cast<TestHttp*>(self);
    // Takes only body bytes; curl reports headers and its own messages under other types.
    if (type == CURLINFO_DATA_OUT && me->sent_) me->sent_->append(data, size);
    return 0;
  }

  HttpResult send(const std::string& method, const std::string& path, const std::string* body,
                  std::vector<std::string> headers, curl_mime* mime = nullptr) {
    HttpResult r;
    // Drops the options of the previous request, such as a POST body, but keeps the open
    // connection for reuse.
    curl_easy_reset(curl_);
    std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    if (!caFile_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    if (sent_) {
      curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, onDebug);
      curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
      curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    }
    if (mime) {
      curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
    } else if (body) {
      // curl keeps only the pointer, so the caller's string must live until the transfer ends. The
      // size is given apart, so zero bytes do not cut the body short.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // Changes only the method word; the options above decide whether a body goes out.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl_);
    // curl does not copy the list, so it can be freed only after the transfer.
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      r.error = curl_easy_strerror(rc);
      // Status stays 0 here, though part of a body may have arrived.
      return r;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  std::string base_;
  std::string token_;
  std::string caFile_;
  CURL* curl_;
  std::string* sent_ = nullptr;
};

}  // namespace quorvel::devserver::testing
