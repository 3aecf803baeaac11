// APIClient: every request the program makes to the server's REST interface.
//
// The client holds the server's base URL (trailing "/" removed) and the
// bearer token; every request carries "Authorization: Bearer <token>" unless
// the token is empty. JSON operations read the whole answer and fail with
// "API error (<status>): <body>" for a status of 400 or more (412, the server
// refusing a write or delete based on a version it no longer holds, also
// carries Errc::remote_changed, as does the chunk upload's); the chunk upload
// and the download have rules and texts of their own (see below). Transport
// failures come back as the transport's errors (synccore/http.h), answers of
// the wrong shape as the JSON reader's errors. Nothing is retried here.
//
// Thread-safety: one client is shared by every thread of the daemon. All
// operations may run at once from several threads; the token sits behind a
// reader/writer lock that is never held across a request, and each request
// runs on its own pooled connection.
//
// Time limits: JSON requests must finish within 30 seconds. The download and
// the chunk upload have no total limit: they fail when connecting takes 30
// seconds or when the transfer stalls for 30 seconds (http::Timeouts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "synccore/remote/api_types.h"
#include "synccore/remote/http.h"

namespace quorvel {

// The largest batch download answer taken (base64 and all).
inline constexpr int64_t kMaxBatchDownloadAnswer = int64_t{24} << 20;

class APIClient {
 public:
  // baseURL loses every trailing "/"; it is not checked until a request is
  // built from it.
  APIClient(std::string baseURL, std::string token, http::Options options = {});

  const std::string& baseURL() const { return baseURL_; }
  void SetToken(std::string token);
  std::string getToken() const;
  // Ends the requests under way and fails every later one with
  // Errc::stopped (http::Client::cancel). Final; any thread.
  void Cancel() { http_.cancel(); }
  // Connections the client has opened so far; stays low when they are reused.
  int64_t connectionsOpened() const { return http_.connectionsOpened(); }

  // --- account and folders -------------------------------------------------

  // POST /api/auth/send-code. Any status below 400 is success; the answer is
  // not read.
  Result<> SendCode(const std::string& email);
  // POST /api/auth/verify.
  Result<VerifyResponse> Verify(const std::string& email, const std::string& code);
  // GET /api/folders, with "?parent_id=<escaped id>" when parentID is not
  // empty. The user's top-level folders in the server's order.
  Result<std::vector<Folder>> ListFolders(const std::string& parentID);
  // POST /api/folders; no parent makes a top-level folder.
  Result<Folder> CreateFolder(const std::string& name, const std::optional<std::string>& parentID);
  // GET /api/folders/<id>/tree.
  Result<FolderTree> GetFolderTree(const std::string& folderID);

  // --- sync ----------------------------------------------------------------

  // GET /api/sync/merkle/<id>.
  Result<MerkleNode> GetMerkleTree(const std::string& folderID);
  // POST /api/sync/merkle/<id>/diff with the cached folder hashes.
  Result<MerkleDiffResponse> MerkleDiff(const std::string& folderID,
                                        const std::map<std::string, std::string>& hashes);
  // POST /api/sync/upload/init.
  Result<UploadInitResponse> UploadInit(const UploadInitRequest& request);
  // POST /api/sync/upload/chunk: a multipart form with the field "upload_id"
  // and the file part "data" (file name "chunk", application/octet-stream)
  // streamed from content, so memory stays flat for any size. Only status 200
  // is success; anything else, 201 included, fails with
  // "upload chunk failed (<status>): <body>". The recorded file, or none when
  // the answer holds no "file".
  Result<std::optional<FileInfo>> UploadChunk(const std::string& uploadID,
                                              http::ByteSource& content);
  // GET /api/sync/download/<hash>: hands the content to sink as it arrives
  // and returns the number of bytes. Only status 200 is success; any other
  // status fails with "download failed: <status>" before sink sees a byte.
  // The body may be no longer than size (when the caller knows it), else
  // than the answer's Content-Length; a body longer, or of a length not
  // announced either way, fails ("download longer than announced: ...")
  // once it passes that, so a server cannot fill the disk.
  // A body cut short is a transport error, an error from sink ends the
  // transfer and is returned unchanged. The content is not checked against
  // the hash here: the caller hashes what it writes and compares.
  Result<int64_t> Download(const std::string& hash, const http::BodySink& sink,
                           std::optional<int64_t> size = std::nullopt);
  // POST /api/sync/batch/hash-check: which hashes the server holds.
  Result<HashCheckResponse> BatchHashCheck(const std::vector<std::string>& hashes);
  // POST /api/sync/batch/download: content by hash. Items with an error or
  // with content that is not valid base64 are left out without an error; a
  // later item of the same hash replaces an earlier one. An answer larger
  // than kMaxBatchDownloadAnswer fails (std::errc::file_too_large): a batch
  // of small files never comes near it, and one that holds large files
  // goes one by one instead.
  Result<std::map<std::string, std::string>> BatchDownload(const std::vector<std::string>& hashes);
  // POST /api/sync/batch/inline-upload: one result per answer entry, in the
  // server's order.
  Result<std::vector<BatchInlineUploadResult>> BatchInlineUpload(
      const std::vector<InlineUploadItem>& items);
  // The same, giving up the items (their contents) once the body is written,
  // before the request goes.
  Result<std::vector<BatchInlineUploadResult>> BatchInlineUpload(
      std::vector<InlineUploadItem>&& items);
  // POST /api/sync/delta/strategy: "full", "text_diff", "block_delta" or
  // whatever else the server answers.
  Result<std::string> GetDeltaStrategy(const std::string& hash, int64_t size, bool isText);
  // POST /api/sync/delta/text; newContent is sent as text with invalid UTF-8
  // replaced by U+FFFD.
  Result<std::vector<TextDiffOp>> ComputeTextDelta(const std::string& oldHash,
                                                   std::string_view newContent);
  // POST /api/sync/delta/text/apply: the stored file, or none when the
  // answer holds no "file".
  Result<std::optional<FileInfo>> ApplyTextDelta(const std::string& oldHash,
                                                 const std::vector<TextDiffOp>& ops,
                                                 const std::string& path,
                                                 const std::string& folderID);
  // POST /api/sync/delete; the answer is not read. With baseHash (the hash
  // of the version the caller saw) the server deletes only that version.
  Result<> DeleteFile(const std::string& path, const std::string& folderID,
                      const std::optional<std::string>& baseHash = std::nullopt);

 private:
  // The request headers every request carries: Authorization when there is
  // a token. A token that could break out of its header is refused.
  Result<std::vector<std::string>> authHeaders() const;
  Result<std::string> get(std::string_view path);
  Result<std::string> post(std::string_view path, const OrderedJson& body);
  // post with a body already written as JSON text.
  Result<std::string> postText(std::string_view path, std::string body);
  Result<std::vector<BatchInlineUploadResult>> postInlineUpload(std::string body);
  Result<std::string> doRequest(http::Request request);

  template <class T>
  Result<T> getJson(std::string_view path);
  template <class T>
  Result<T> postJson(std::string_view path, const OrderedJson& body);

  const std::string baseURL_;
  http::Client http_;

  mutable std::shared_mutex mu_;
  std::string token_;  // guarded by mu_
};

// A client for baseURL (trailing "/" removed) with token, shared by whoever
// needs it.
std::shared_ptr<APIClient> NewAPIClient(std::string baseURL, std::string token,
                                        http::Options options = {});

// The condition a failed status carries: Errc::unauthorized for 401,
// Errc::refused for the other client errors that repeating cannot change
// (all of 4xx but 408, 425 and 429), none otherwise.
std::error_code statusErrc(long status);
// "<what>: <body>" for a failed answer, carrying Errc::remote_changed for
// status 412 and statusErrc(status) for the others.
Error apiStatusError(std::string_view what, const http::Response& response);

// URL query-component escaping: a blank becomes "+", every byte other than
// letters, digits and "-", "_", ".", "~" becomes "%" and two upper-case hex
// digits.
std::string queryEscape(std::string_view text);

// A JSON answer decoded whole into a fresh record; no partial record on error.
template <class T>
Result<T> APIClient::getJson(std::string_view path) {
  const std::string body = QV_TRY(get(path));
  return json::decode<T>(body);
}

template <class T>
Result<T> APIClient::postJson(std::string_view path, const OrderedJson& body) {
  const std::string answer = QV_TRY(post(path, body));
  return json::decode<T>(answer);
}

}  // namespace quorvel
