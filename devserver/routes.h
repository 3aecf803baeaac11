// The request handlers of the REST interface, grouped by area, and what they
// share: the server's services, the request context, the route table entry
// and helpers for reading JSON bodies and writing the wire records.
//
// Handlers run on the connection thread of their request and may block
// (disk, database). They return the answer or an Error carrying its HTTP
// status (exchange.h); they never throw.
//
// Records written: Folder {id, name, path, owner_id, parent_id, updated_at},
// FileInfo {id, name, path, hash, size, version, owner_id, folder_id,
// updated_at}. A file's "path" is always its path within its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devserver/exchange.h"
#include "devserver/json_writer.h"
#include "devserver/server.h"
#include "devserver/store.h"

namespace quorvel::devserver {

class Accounts;
class BlobStore;
class FaultSet;
class Hub;

inline constexpr int64_t kMaxJsonBody = 64LL << 20;
inline constexpr int64_t kMaxUploadSize = 64LL << 30;
// Batch downloads answer larger contents, and contents past this total,
// with a per-item error; the client fetches those one by one.
inline constexpr int64_t kMaxBatchItemSize = 16LL << 20;
inline constexpr int64_t kMaxBatchDownloadTotal = 64LL << 20;
inline constexpr size_t kMaxBatchItems = 1000;
inline constexpr size_t kMaxHashCheck = 10000;
// Text deltas work in memory; larger files go whole.
inline constexpr int64_t kMaxDeltaSize = 16LL << 20;

struct Services {
  Store& store;
  BlobStore& blobs;
  Hub& hub;
  FaultSet& faults;
  Accounts& accounts;
};

struct Ctx {
  Services& s;
  RequestHead head;
  std::string userId;               // empty on routes without sign-in
  std::vector<std::string> params;  // the "{}" parts of the route, in order
};

struct Route {
  std::string_view method;
  std::string_view pattern;  // "/api/folders/{}/tree"
  bool auth = true;
  // Handles a body received whole (at most kMaxJsonBody bytes).
  Result<Response> (*handle)(Ctx& ctx, std::string_view body) = nullptr;
  // Or takes the body as it streams in.
  Result<std::unique_ptr<Call>> (*stream)(Ctx ctx) = nullptr;
};

std::vector<Route> accountRoutes();  // sign-in and folders
std::vector<Route> syncRoutes();     // Merkle, upload, download, delete
std::vector<Route> batchRoutes();
std::vector<Route> deltaRoutes();
std::vector<Route> adminRoutes();  // fault injection, only with test hooks

// The chunk upload's body reader (upload_call.cpp).
Result<std::unique_ptr<Call>> startChunkUpload(Ctx ctx);

// --- reading requests (failures are 400 errors naming the key) -------------

Result<Json> parseObject(std::string_view body);
Result<std::string> needString(const Json& obj, std::string_view key);
Result<std::optional<std::string>> optString(const Json& obj, std::string_view key);
Result<int64_t> needInt(const Json& obj, std::string_view key);
Result<int64_t> optInt(const Json& obj, std::string_view key);
Result<bool> optBool(const Json& obj, std::string_view key);
// A query parameter, percent-decoded ("+" is a blank); none when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

// 400 unless a content hash; 400 unless a usable path; 404 unless the
// user's folder.
Result<std::string> requireHash(std::string_view hash);
Result<std::string> requirePath(std::string_view path);
Result<Folder> requireFolder(Ctx& ctx, const std::string& folderId);

// --- writing answers --------------------------------------------------------

// {"token": ..., "user": {"id", "email", "name"}}
OrderedJson signInJson(const std::string& token, const User& user);
OrderedJson folderJson(const Folder& f);
OrderedJson fileJson(const FileRecord& f);
// The same records written straight into an answer's text.
void writeFolder(JsonWriter& w, const Folder& f);
// A folder's fields without the braces around them (a tree adds its own).
void writeFolderFields(JsonWriter& w, const Folder& f);
void writeFile(JsonWriter& w, const FileRecord& f);
Response ok(const OrderedJson& body);
// 200 with body, JSON text written already.
Response okText(std::string body);
// 412 {"error": "the file changed on the server", "file": current or null}:
// a write or delete named a base that is no longer the file's current
// content (an empty ID means there is no file).
Response changedResponse(const FileRecord& current);
inline constexpr std::string_view kFileChanged = "the file changed on the server";
// The file record of a hostile mode lie, as a file of folderId.
FileRecord hostileFileRecord(const HostileFile& lie, const std::string& folderId);
OrderedJson hostileFileJson(const HostileFile& lie, const std::string& folderId);

// --- changes ----------------------------------------------------------------

// Tells the user's channels about a stored version (nothing for a write that
// stored none) or a deletion.
void notifyStored(Ctx& ctx, const StoredFile& stored);
void notifyDeleted(Ctx& ctx, const FileRecord& file);
// Stores content given in memory as the next version of folder/path and
// notifies; with a baseHash only while the file is still at that base.
Result<StoredFile> storeContent(Ctx& ctx, const Folder& folder, const std::string& path,
                                std::string_view content,
                                const std::optional<std::string>& baseHash = std::nullopt);

}  // namespace quorvel::devserver
