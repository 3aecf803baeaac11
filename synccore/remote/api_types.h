// Records that cross the wire between the program and the server.
//
// Plain values owned by whoever decoded or built them; none is shared
// between threads. Readers and writers follow base/json.h: unknown keys are
// ignored, missing or null keys leave a field empty, a wrong type is an error.
//
// Every record has a writer, toJson(), that puts the keys in the documented
// order and leaves out the keys marked "omitted when empty" below, and a
// reader, fromJson(). Request bodies that the server expects as plain maps
// are built by the *Body() functions, whose keys come out alphabetically.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

// The server's record of one file.
struct FileInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Hash;
  int64_t Size = 0;
  int64_t Version = 0;
  std::string OwnerID;
  std::string FolderID;
  std::string UpdatedAt;

  bool operator==(const FileInfo&) const = default;
};

// One folder of the server's Merkle tree.
struct MerkleNode {
  std::string FolderID;
  std::string Path;
  std::string MerkleHash;
  std::vector<MerkleNode> Children;  // omitted when empty

  bool operator==(const MerkleNode&) const = default;
};

// The server's record of one folder. The root folder is the one named
// "__root__" without a parent.
struct Folder {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string OwnerID;
  std::optional<std::string> ParentID;  // always written, null when none
  std::string MerkleHash;               // omitted when empty
  std::string UpdatedAt;

  bool operator==(const Folder&) const = default;
};

// A folder with everything below it; the folder's own keys sit at the top
// level of the same object.
struct FolderTree : Folder {
  std::vector<FolderTree> Children;  // omitted when empty
  std::vector<FileInfo> Files;       // omitted when empty

  bool operator==(const FolderTree&) const = default;
};

struct MerkleDiffResponse {
  std::vector<std::string> ChangedFolders;
  std::vector<FileInfo> Files;

  bool operator==(const MerkleDiffResponse&) const = default;
};

struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Name;

  bool operator==(const UserInfo&) const = default;
};

struct SendCodeRequest {
  std::string Email;

  bool operator==(const SendCodeRequest&) const = default;
};

struct VerifyRequest {
  std::string Email;
  std::string Code;

  bool operator==(const VerifyRequest&) const = default;
};

struct VerifyResponse {
  std::string Token;
  UserInfo User;

  bool operator==(const VerifyResponse&) const = default;
};

// No key of the upload announcement is ever left out: a new file carries
// "base_version": 0.
struct UploadInitRequest {
  std::string Path;  // path within the folder
  std::string FolderID;
  std::string Hash;
  int64_t Size = 0;
  int64_t BaseVersion = 0;
  // The hash of the server's version this upload replaces, "" for none;
  // the server refuses the upload when its file is no longer that version.
  // Left out when none (the last writer wins).
  std::optional<std::string> BaseHash;

  bool operator==(const UploadInitRequest&) const = default;
};

struct UploadInitResponse {
  std::string Status;            // "exists": nothing more to send
  std::string UploadID;          // omitted when empty
  std::optional<FileInfo> File;  // omitted when none

  bool operator==(const UploadInitResponse&) const = default;
};

// One operation of a line-based text delta. The program never interprets
// these; it hands them back to the server exactly as they came, so an
// operation that arrived without "lines" goes back with "lines": null.
struct TextDiffOp {
  std::string Type;
  std::optional<std::vector<std::string>> Lines;
  int64_t Start = 0;

  bool operator==(const TextDiffOp&) const = default;
};

struct BatchDownloadItem {
  std::string Hash;
  std::string Content;  // standard base64 with padding
  int64_t Size = 0;
  std::string Error;  // omitted when empty; non-empty marks a failed item

  bool operator==(const BatchDownloadItem&) const = default;
};

// No key is left out but "base_hash" when BaseHash is none. Build one from
// raw bytes with makeInlineUploadItem.
struct InlineUploadItem {
  std::string Path;  // path within the folder
  std::string FolderID;
  std::string Content;  // standard base64 with padding
  int64_t BaseVersion = 0;
  std::optional<std::string> BaseHash;  // as in UploadInitRequest

  bool operator==(const InlineUploadItem&) const = default;
};
InlineUploadItem makeInlineUploadItem(std::string path, std::string folderID,
                                      std::string_view bytes, int64_t baseVersion,
                                      std::optional<std::string> baseHash = std::nullopt);

// The error of an inline upload item refused because the server's file is no
// longer the item's base.
inline constexpr std::string_view kRemoteChangedError = "the file changed on the server";

// One entry of the batch inline upload's "results".
struct BatchInlineUploadResult {
  std::string Path;
  std::optional<FileInfo> File;  // omitted when none
  std::string Error;             // omitted when empty; empty on success

  bool operator==(const BatchInlineUploadResult&) const = default;
};

// The envelope of every notification-channel message. Event is kept
// undecoded; null means empty, and an empty event is left out.
struct WSMessage {
  std::string Type;
  Json Event;

  bool operator==(const WSMessage&) const = default;
};

struct FileChangedEvent {
  std::string ID;
  std::string FileID;
  std::string FolderID;
  std::string Action;  // "create", "update" or "delete"
  std::string Path;
  std::string Hash;
  int64_t Version = 0;
  std::string UserID;
  std::string Timestamp;

  bool operator==(const FileChangedEvent&) const = default;
};

// --- small response bodies without a name of their own --------------------

// Answer of the chunk upload and of the text-delta apply: {"file": ...}.
struct FileResponse {
  std::optional<FileInfo> File;  // written as null when none

  bool operator==(const FileResponse&) const = default;
};

struct HashCheckResponse {
  std::vector<std::string> Existing;
  std::vector<std::string> Missing;

  bool operator==(const HashCheckResponse&) const = default;
};

struct BatchDownloadResponse {
  std::vector<BatchDownloadItem> Items;

  bool operator==(const BatchDownloadResponse&) const = default;
};

struct BatchInlineUploadResponse {
  std::vector<BatchInlineUploadResult> Results;

  bool operator==(const BatchInlineUploadResponse&) const = default;
};

struct DeltaStrategyResponse {
  std::string Strategy;  // "full", "text_diff", "block_delta", or unknown

  bool operator==(const DeltaStrategyResponse&) const = default;
};

struct TextDeltaResponse {
  std::vector<TextDiffOp> Ops;

  bool operator==(const TextDeltaResponse&) const = default;
};

// --- writers and readers ---------------------------------------------------

OrderedJson toJson(const FileInfo& v);
Result<> fromJson(const Json& j, FileInfo& out);
OrderedJson toJson(const MerkleNode& v);
Result<> fromJson(const Json& j, MerkleNode& out);
OrderedJson toJson(const Folder& v);
Result<> fromJson(const Json& j, Folder& out);
OrderedJson toJson(const FolderTree& v);
Result<> fromJson(const Json& j, FolderTree& out);
OrderedJson toJson(const MerkleDiffResponse& v);
Result<> fromJson(const Json& j, MerkleDiffResponse& out);
OrderedJson toJson(const UserInfo& v);
Result<> fromJson(const Json& j, UserInfo& out);
OrderedJson toJson(const SendCodeRequest& v);
Result<> fromJson(const Json& j, SendCodeRequest& out);
OrderedJson toJson(const VerifyRequest& v);
Result<> fromJson(const Json& j, VerifyRequest& out);
OrderedJson toJson(const VerifyResponse& v);
Result<> fromJson(const Json& j, VerifyResponse& out);
OrderedJson toJson(const UploadInitRequest& v);
Result<> fromJson(const Json& j, UploadInitRequest& out);
OrderedJson toJson(const UploadInitResponse& v);
Result<> fromJson(const Json& j, UploadInitResponse& out);
OrderedJson toJson(const TextDiffOp& v);
Result<> fromJson(const Json& j, TextDiffOp& out);
OrderedJson toJson(const BatchDownloadItem& v);
Result<> fromJson(const Json& j, BatchDownloadItem& out);
OrderedJson toJson(const InlineUploadItem& v);
Result<> fromJson(const Json& j, InlineUploadItem& out);
OrderedJson toJson(const BatchInlineUploadResult& v);
Result<> fromJson(const Json& j, BatchInlineUploadResult& out);
OrderedJson toJson(const WSMessage& v);
Result<> fromJson(const Json& j, WSMessage& out);
OrderedJson toJson(const FileChangedEvent& v);
Result<> fromJson(const Json& j, FileChangedEvent& out);
OrderedJson toJson(const FileResponse& v);
Result<> fromJson(const Json& j, FileResponse& out);
OrderedJson toJson(const HashCheckResponse& v);
Result<> fromJson(const Json& j, HashCheckResponse& out);
OrderedJson toJson(const BatchDownloadResponse& v);
Result<> fromJson(const Json& j, BatchDownloadResponse& out);
OrderedJson toJson(const BatchInlineUploadResponse& v);
Result<> fromJson(const Json& j, BatchInlineUploadResponse& out);
OrderedJson toJson(const DeltaStrategyResponse& v);
Result<> fromJson(const Json& j, DeltaStrategyResponse& out);
OrderedJson toJson(const TextDeltaResponse& v);
Result<> fromJson(const Json& j, TextDeltaResponse& out);

// A list of records as a JSON array, each in its own field order.
template <class T>
OrderedJson listJson(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) a.push_back(toJson(item));
  return a;
}
OrderedJson stringsJson(const std::vector<std::string>& items);

}  // namespace quorvel
