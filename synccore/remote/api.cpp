// The request plumbing of APIClient and the account and folder endpoints.
// The sync endpoints are in api_sync.cpp.
#include "synccore/remote/api.h"

#include <mutex>

#include "synccore/remote/request_bodies.h"

namespace quorvel {

namespace {

// The request paths begin with "/", so a slash left on the base would double it: "host/" and
// "/api/folders" would give "host//api/folders".
std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A header value must not carry line breaks or other control characters,
// which would end the header and let the rest pass as headers of its own.
bool validHeaderValue(std::string_view value) {
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would be negative, fall
  // below 0x20 and be refused. Tab is the one control character let through.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::error_code statusErrc(long status) {
  // Tested before the range below, which would otherwise report 401 as refused.
  if (status == 401) return Errc::unauthorized;
  // Time-outs, throttling and every server error may pass; other client
  // errors are the server's lasting answer to this very request.
  if (status >= 400 && status < 500 && status != 408 && status != 425 && status != 429) {
    return Errc::refused;
  }
  // The empty code means no lasting condition: 429 and 503 both end here, as does any status below
  // 400.
  return {};
}

Error apiStatusError(std::string_view what, const http::Response& response) {
  std::string message = fmt::format("{}: {}", what, response.body);
  // 412: the write or delete named a version the server no longer holds.
  if (response.status == 412) return Error(std::move(message), Errc::remote_changed);
  // 412 has to be handled before this call, since statusErrc would class it as refused.
  return Error(std::move(message), statusErrc(response.status));
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". A literal "+" becomes "%2B", which keeps it distinct from an escaped blank.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Explicit ranges rather than isalnum, whose answer depends on the locale.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // c is unsigned, so the shift yields 0 to 15 and stays inside kHex.
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// The token is stored unchecked; authHeaders validates it on each request, which also covers
// tokens set later through SetToken.
APIClient::APIClient(std::string baseURL, std::string token, http::Options options)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      http_(std::move(options)),
      token_(std::move(token)) {}

std::shared_ptr<APIClient> NewAPIClient(std::string baseURL, std::string token,
                                        http::Options options) {
  return std::make_shared<APIClient>(std::move(baseURL), std::move(token), std::move(options));
}

// Requests that have already built their headers go out with the old token; those that read it
// afterwards carry the new one.
void APIClient::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

// Returns a copy made under the shared lock, so the caller can use it after the lock is released
// while SetToken replaces the original.
std::string APIClient::getToken() const {
  std::shared_lock lock(mu_);
  return token_;
}

Result<std::vector<std::string>> APIClient::authHeaders() const {
  const std::string token = getToken();
  if (token.empty()) return std::vector<std::string>{};
  // Checked before anything is sent, and the error text leaves the token out so that it does not
  // end up in logs.
  if (!validHeaderValue(token)) {
    return fail(Error("invalid bearer token: it contains control characters"));
  }
  return std::vector<std::string>{"Authorization: Bearer " + token};
}

Result<std::string> APIClient::get(std::string_view path) {
  return doRequest(http::Request{.method = "GET", .url = baseURL_ + std::string(path)});
}

Result<std::string> APIClient::post(std::string_view path, const OrderedJson& body) {
  return postText(path, json::dumpCompact(body));
}

Result<std::string> APIClient::postText(std::string_view path, std::string body) {
  return doRequest(http::Request{.method = "POST",
                                 .url = baseURL_ + std::string(path),
                                 .headers = {"Content-Type: application/json"},
                                 .body = std::move(body)});
}

// get and postText both end here, so authorization and the status check are applied in one place.
// An invalid token or a transport failure returns early through QV_TRY, and the status test sees
// only real answers.
Result<std::string> APIClient::doRequest(http::Request request) {
  std::vector<std::string> auth = QV_TRY(authHeaders());
  // Appended rather than assigned, to keep headers the caller has set, such as postText's
  // Content-Type.
  request.headers.insert(request.headers.end(), auth.begin(), auth.end());
  http::Response response = QV_TRY(http_.send(request));
  // Anything below 400 counts, also a 3xx that was not followed.
  if (response.status >= 400) {
    return fail(apiStatusError(fmt::format("API error ({})", response.status), response));
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the whole body would be copied.
  return std::move(response.body);
}

// --- account and folders ---------------------------------------------------

Result<> APIClient::SendCode(const std::string& email) {
  QV_TRY(post("/api/auth/send-code", toJson(SendCodeRequest{.Email = email})));
  return {};
}

Result<VerifyResponse> APIClient::Verify(const std::string& email, const std::string& code) {
  return postJson<VerifyResponse>("/api/auth/verify",
                                  toJson(VerifyRequest{.Email = email, .Code = code}));
}

Result<std::vector<Folder>> APIClient::ListFolders(const std::string& parentID) {
  std::string path = "/api/folders";
  // Escaping keeps the id a single parameter: "a&b" is sent as "a%26b", where a bare "&" would
  // start another one.
  if (!parentID.empty()) path += "?parent_id=" + queryEscape(parentID);
  return getJson<std::vector<Folder>>(path);
}

Result<Folder> APIClient::CreateFolder(const std::string& name,
                                       const std::optional<std::string>& parentID) {
  return postJson<Folder>("/api/folders", createFolderBody(name, parentID));
}

Result<FolderTree> APIClient::GetFolderTree(const std::string& folderID) {
  return getJson<FolderTree>("/api/folders/" + folderID + "/tree");
}

}  // namespace quorvel
