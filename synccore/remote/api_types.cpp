/*
 * Converts each wire record to an ordered JSON object and fills it back from parsed JSON. A
 * writer's output follows the order of its assignments, so moving a statement changes the text
 * that is sent. Readers look keys up by name, so their order only decides which error is met
 * first. Nested records and lists go through the same overloads: listJson calls toJson on each
 * item, and json::read fills the matching field types. Nothing is kept between calls.
 */
#include "synccore/remote/api_types.h"

#include "base/crypto.h"

namespace quorvel {

// Starts from an explicit array because a default OrderedJson is null; an empty list therefore
// comes out as [] and not as null.
OrderedJson stringsJson(const std::vector<std::string>& items) {
  OrderedJson a = OrderedJson::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

namespace {

// Drops the key altogether when the value is "", which a reader turns back into an empty field.
// The key lands wherever the call stands among the writer's assignments.
void putIfNotEmpty(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// The base64 step happens here and not in toJson, which copies Content unchanged; an item filled
// in by hand must already hold encoded text. For example, the bytes "hello" become "aGVsbG8=". The
// view carries its own length, so zero bytes within the content are kept.
InlineUploadItem makeInlineUploadItem(std::string path, std::string folderID,
                                      std::string_view bytes, int64_t baseVersion,
                                      std::optional<std::string> baseHash) {
  return InlineUploadItem{.Path = std::move(path),
                          .FolderID = std::move(folderID),
                          .Content = base64Encode(bytes),
                          .BaseVersion = baseVersion,
                          .BaseHash = std::move(baseHash)};
}

// --- FileInfo, Folder, FolderTree, Merkle ----------------------------------

OrderedJson toJson(const FileInfo& v) {
  // All nine keys are written even when a field is empty, so the key set never depends on the
  // values.
  OrderedJson j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["hash"] = v.Hash;
  j["size"] = v.Size;
  j["version"] = v.Version;
  j["owner_id"] = v.OwnerID;
  j["folder_id"] = v.FolderID;
  j["updated_at"] = v.UpdatedAt;
  return j;
}

// Fields are filled one after another, so a failure leaves out half set: {"id":"f1","size":"3"}
// fails at "size" with ID already "f1". Use out only when the result is a success.
Result<> fromJson(const Json& j, FileInfo& out) {
  QV_TRY(json::read(j, "id", out.ID));
  QV_TRY(json::read(j, "name", out.Name));
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "hash", out.Hash));
  QV_TRY(json::read(j, "size", out.Size));
  QV_TRY(json::read(j, "version", out.Version));
  QV_TRY(json::read(j, "owner_id", out.OwnerID));
  QV_TRY(json::read(j, "folder_id", out.FolderID));
  QV_TRY(json::read(j, "updated_at", out.UpdatedAt));
  return {};
}

// Recurses through listJson, which calls this overload for each child. A node without children
// writes no "children" key and ends the recursion, so the call depth follows the depth of the
// tree.
OrderedJson toJson(const MerkleNode& v) {
  OrderedJson j;
  j["folder_id"] = v.FolderID;
  j["path"] = v.Path;
  j["merkle_hash"] = v.MerkleHash;
  if (!v.Children.empty()) j["children"] = listJson(v.Children);
  return j;
}

Result<> fromJson(const Json& j, MerkleNode& out) {
  QV_TRY(json::read(j, "folder_id", out.FolderID));
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "merkle_hash", out.MerkleHash));
  QV_TRY(json::read(j, "children", out.Children));
  return {};
}

OrderedJson toJson(const Folder& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["owner_id"] = v.OwnerID;
  // Both branches are wrapped in OrderedJson because the conditional needs one common type. Only a
  // missing parent gives null; a parent of "" would be written as "".
  j["parent_id"] = v.ParentID ? OrderedJson(*v.ParentID) : OrderedJson(nullptr);
  putIfNotEmpty(j, "merkle_hash", v.MerkleHash);
  j["updated_at"] = v.UpdatedAt;
  return j;
}

Result<> fromJson(const Json& j, Folder& out) {
  QV_TRY(json::read(j, "id", out.ID));
  QV_TRY(json::read(j, "name", out.Name));
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "owner_id", out.OwnerID));
  QV_TRY(json::read(j, "parent_id", out.ParentID));
  QV_TRY(json::read(j, "merkle_hash", out.MerkleHash));
  QV_TRY(json::read(j, "updated_at", out.UpdatedAt));
  return {};
}

OrderedJson toJson(const FolderTree& v) {
  // The cast selects the Folder overload; without it this function would call itself forever. It
  // also puts the folder's own keys first, with "children" and "files" following in the same
  // object.
  OrderedJson j = toJson(static_cast<const Folder&>(v));
  if (!v.Children.empty()) j["children"] = listJson(v.Children);
  if (!v.Files.empty()) j["files"] = listJson(v.Files);
  return j;
}

Result<> fromJson(const Json& j, FolderTree& out) {
  // The cast to a reference selects the Folder reader and fills the base part of out in place.
  // Without it the call would recurse on the same j without end.
  QV_TRY(fromJson(j, static_cast<Folder&>(out)));
  QV_TRY(json::read(j, "children", out.Children));
  QV_TRY(json::read(j, "files", out.Files));
  return {};
}

OrderedJson toJson(const MerkleDiffResponse& v) {
  OrderedJson j;
  // Unlike in FolderTree, both lists are written even when empty:
  // {"changed_folders":[],"files":[]}.
  j["changed_folders"] = stringsJson(v.ChangedFolders);
  j["files"] = listJson(v.Files);
  return j;
}

Result<> fromJson(const Json& j, MerkleDiffResponse& out) {
  QV_TRY(json::read(j, "changed_folders", out.ChangedFolders));
  QV_TRY(json::read(j, "files", out.Files));
  return {};
}

// --- account ---------------------------------------------------------------

OrderedJson toJson(const UserInfo& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["name"] = v.Name;
  return j;
}

Result<> fromJson(const Json& j, UserInfo& out) {
  QV_TRY(json::read(j, "id", out.ID));
  QV_TRY(json::read(j, "email", out.Email));
  QV_TRY(json::read(j, "name", out.Name));
  return {};
}

OrderedJson toJson(const SendCodeRequest& v) {
  OrderedJson j;
  j["email"] = v.Email;
  return j;
}

Result<> fromJson(const Json& j, SendCodeRequest& out) {
  return json::read(j, "email", out.Email);
}

OrderedJson toJson(const VerifyRequest& v) {
  OrderedJson j;
  j["email"] = v.Email;
  j["code"] = v.Code;
  return j;
}

Result<> fromJson(const Json& j, VerifyRequest& out) {
  QV_TRY(json::read(j, "email", out.Email));
  QV_TRY(json::read(j, "code", out.Code));
  return {};
}

OrderedJson toJson(const VerifyResponse& v) {
  OrderedJson j;
  j["token"] = v.Token;
  // The user object is written even when all its fields are empty.
  j["user"] = toJson(v.User);
  return j;
}

Result<> fromJson(const Json& j, VerifyResponse& out) {
  QV_TRY(json::read(j, "token", out.Token));
  QV_TRY(json::read(j, "user", out.User));
  return {};
}

// --- uploads ---------------------------------------------------------------

OrderedJson toJson(const UploadInitRequest& v) {
  OrderedJson j;
  j["path"] = v.Path;
  j["folder_id"] = v.FolderID;
  j["hash"] = v.Hash;
  j["size"] = v.Size;
  j["base_version"] = v.BaseVersion;
  // Tests for presence, not for emptiness, so putIfNotEmpty would be wrong here: "" must go out as
  // "base_hash":"" to say that no server version is replaced, while none drops the key and the
  // check with it.
  if (v.BaseHash) j["base_hash"] = *v.BaseHash;
  return j;
}

Result<> fromJson(const Json& j, UploadInitRequest& out) {
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "folder_id", out.FolderID));
  QV_TRY(json::read(j, "hash", out.Hash));
  QV_TRY(json::read(j, "size", out.Size));
  QV_TRY(json::read(j, "base_version", out.BaseVersion));
  QV_TRY(json::read(j, "base_hash", out.BaseHash));
  return {};
}

OrderedJson toJson(const UploadInitResponse& v) {
  OrderedJson j;
  j["status"] = v.Status;
  putIfNotEmpty(j, "upload_id", v.UploadID);
  // No file means no key here, whereas FileResponse writes null for the same state.
  if (v.File) j["file"] = toJson(*v.File);
  return j;
}

Result<> fromJson(const Json& j, UploadInitResponse& out) {
  QV_TRY(json::read(j, "status", out.Status));
  QV_TRY(json::read(j, "upload_id", out.UploadID));
  QV_TRY(json::read(j, "file", out.File));
  return {};
}

OrderedJson toJson(const TextDiffOp& v) {
  OrderedJson j;
  j["type"] = v.Type;
  // Keeps two states apart: no list gives null, an empty list gives [].
  j["lines"] = v.Lines ? stringsJson(*v.Lines) : OrderedJson(nullptr);
  j["start"] = v.Start;
  return j;
}

Result<> fromJson(const Json& j, TextDiffOp& out) {
  QV_TRY(json::read(j, "type", out.Type));
  QV_TRY(json::read(j, "lines", out.Lines));
  QV_TRY(json::read(j, "start", out.Start));
  return {};
}

OrderedJson toJson(const BatchDownloadItem& v) {
  OrderedJson j;
  j["hash"] = v.Hash;
  j["content"] = v.Content;
  j["size"] = v.Size;
  // A failed item still carries its other keys, such as
  // {"hash":"h","content":"","size":0,"error":"gone"}.
  putIfNotEmpty(j, "error", v.Error);
  return j;
}

Result<> fromJson(const Json& j, BatchDownloadItem& out) {
  QV_TRY(json::read(j, "hash", out.Hash));
  QV_TRY(json::read(j, "content", out.Content));
  QV_TRY(json::read(j, "size", out.Size));
  QV_TRY(json::read(j, "error", out.Error));
  return {};
}

// The text made by batchInlineUploadText must equal the compact dump of these objects, so a change
// to the keys, their order or the omission rule has to hold for both.
OrderedJson toJson(const InlineUploadItem& v) {
  OrderedJson j;
  j["path"] = v.Path;
  j["folder_id"] = v.FolderID;
  j["content"] = v.Content;
  j["base_version"] = v.BaseVersion;
  if (v.BaseHash) j["base_hash"] = *v.BaseHash;
  return j;
}

Result<> fromJson(const Json& j, InlineUploadItem& out) {
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "folder_id", out.FolderID));
  QV_TRY(json::read(j, "content", out.Content));
  QV_TRY(json::read(j, "base_version", out.BaseVersion));
  QV_TRY(json::read(j, "base_hash", out.BaseHash));
  return {};
}

OrderedJson toJson(const BatchInlineUploadResult& v) {
  OrderedJson j;
  j["path"] = v.Path;
  // File and error are tested independently; with neither set the object holds just "path".
  if (v.File) j["file"] = toJson(*v.File);
  putIfNotEmpty(j, "error", v.Error);
  return j;
}

Result<> fromJson(const Json& j, BatchInlineUploadResult& out) {
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "file", out.File));
  QV_TRY(json::read(j, "error", out.Error));
  return {};
}

// --- notifications ---------------------------------------------------------

OrderedJson toJson(const WSMessage& v) {
  OrderedJson j;
  j["type"] = v.Type;
  // Event is a Json, whose keys are sorted, and the conversion keeps that order: an event parsed
  // from {"z":1,"a":[]} goes out as {"a":[],"z":1}. A default Event is null, which leaves a ping
  // with the single key "type".
  if (!v.Event.is_null()) j["event"] = OrderedJson(v.Event);
  return j;
}

Result<> fromJson(const Json& j, WSMessage& out) {
  QV_TRY(json::read(j, "type", out.Type));
  // The event stays raw JSON; whoever handles the message decodes it again, for instance as a
  // FileChangedEvent.
  QV_TRY(json::read(j, "event", out.Event));
  return {};
}

OrderedJson toJson(const FileChangedEvent& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["file_id"] = v.FileID;
  j["folder_id"] = v.FolderID;
  j["action"] = v.Action;
  j["path"] = v.Path;
  j["hash"] = v.Hash;
  j["version"] = v.Version;
  j["user_id"] = v.UserID;
  j["timestamp"] = v.Timestamp;
  return j;
}

Result<> fromJson(const Json& j, FileChangedEvent& out) {
  QV_TRY(json::read(j, "id", out.ID));
  QV_TRY(json::read(j, "file_id", out.FileID));
  QV_TRY(json::read(j, "folder_id", out.FolderID));
  QV_TRY(json::read(j, "action", out.Action));
  QV_TRY(json::read(j, "path", out.Path));
  QV_TRY(json::read(j, "hash", out.Hash));
  QV_TRY(json::read(j, "version", out.Version));
  QV_TRY(json::read(j, "user_id", out.UserID));
  QV_TRY(json::read(j, "timestamp", out.Timestamp));
  return {};
}

// --- small response bodies -------------------------------------------------

OrderedJson toJson(const FileResponse& v) {
  OrderedJson j;
  // The key is present even without a file, as {"file":null}.
  j["file"] = v.File ? toJson(*v.File) : OrderedJson(nullptr);
  return j;
}

Result<> fromJson(const Json& j, FileResponse& out) {
  return json::read(j, "file", out.File);
}

OrderedJson toJson(const HashCheckResponse& v) {
  OrderedJson j;
  j["existing"] = stringsJson(v.Existing);
  j["missing"] = stringsJson(v.Missing);
  return j;
}

Result<> fromJson(const Json& j, HashCheckResponse& out) {
  QV_TRY(json::read(j, "existing", out.Existing));
  QV_TRY(json::read(j, "missing", out.Missing));
  return {};
}

OrderedJson toJson(const BatchDownloadResponse& v) {
  OrderedJson j;
  j["items"] = listJson(v.Items);
  return j;
}

Result<> fromJson(const Json& j, BatchDownloadResponse& out) {
  return json::read(j, "items", out.Items);
}

OrderedJson toJson(const BatchInlineUploadResponse& v) {
  OrderedJson j;
  j["results"] = listJson(v.Results);
  return j;
}

Result<> fromJson(const Json& j, BatchInlineUploadResponse& out) {
  return json::read(j, "results", out.Results);
}

OrderedJson toJson(const DeltaStrategyResponse& v) {
  OrderedJson j;
  // The strategy is plain text and is not checked against known values in either direction.
  j["strategy"] = v.Strategy;
  return j;
}

Result<> fromJson(const Json& j, DeltaStrategyResponse& out) {
  return json::read(j, "strategy", out.Strategy);
}

OrderedJson toJson(const TextDeltaResponse& v) {
  OrderedJson j;
  j["ops"] = listJson(v.Ops);
  return j;
}

Result<> fromJson(const Json& j, TextDeltaResponse& out) {
  // The order of the operations in the array is kept.
  return json::read(j, "ops", out.Ops);
}

}  // namespace quorvel
