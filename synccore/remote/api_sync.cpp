// The sync endpoints of APIClient: Merkle trees, uploads, downloads, batches,
// text deltas and deletion.
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "synccore/remote/api.h"
#include "synccore/remote/request_bodies.h"

namespace quorvel {

// Talks to the server's sync endpoints and turns the answers into plain structs or an Error. The
// JSON calls go through shared helpers, and several unpack the one field the caller wants. The
// chunk upload and the download build their own requests instead and accept status 200 alone. An
// upload runs from UploadInit to UploadChunk with the id it returned; a text delta is computed
// first and then applied, against the same old hash. QV_TRY leaves a method at once with the error
// of a failed step, so later steps run only after success.
Result<MerkleNode> APIClient::GetMerkleTree(const std::string& folderID) {
  return getJson<MerkleNode>("/api/sync/merkle/" + folderID);
}

Result<MerkleDiffResponse> APIClient::MerkleDiff(const std::string& folderID,
                                                 const std::map<std::string, std::string>& hashes) {
  return postJson<MerkleDiffResponse>("/api/sync/merkle/" + folderID + "/diff",
                                      merkleDiffBody(hashes));
}

Result<UploadInitResponse> APIClient::UploadInit(const UploadInitRequest& request) {
  return postJson<UploadInitResponse>("/api/sync/upload/init", toJson(request));
}

Result<std::optional<FileInfo>> APIClient::UploadChunk(const std::string& uploadID,
                                                       http::ByteSource& content) {
  const std::vector<std::string> headers = QV_TRY(authHeaders());
  // The form holds a pointer to content, so the source must stay alive until sendForm returns.
  const http::Form form{.fields = {{"upload_id", uploadID}},
                        .fileField = "data",
                        .fileName = "chunk",
                        .fileType = "application/octet-stream",
                        .file = &content};
  http::Response response =
      QV_TRY(http_.sendForm(baseURL_ + "/api/sync/upload/chunk", headers, form));
  // Checked before decoding, so that the text of a refusal lands in the error and not in a parse
  // failure.
  if (response.status != 200) {
    return fail(apiStatusError(fmt::format("upload chunk failed ({})", response.status), response));
  }
  FileResponse answer = QV_TRY(json::decode<FileResponse>(response.body));
  return std::move(answer.File);
}

Result<int64_t> APIClient::Download(const std::string& hash, const http::BodySink& sink,
                                    std::optional<int64_t> size) {
  const std::vector<std::string> headers = QV_TRY(authHeaders());
  int64_t received = 0;
  // -1 means that no size is known yet.
  int64_t limit = size.value_or(-1);
  const long status = QV_TRY(http_.receive(
      baseURL_ + "/api/sync/download/" + hash, headers,
      [&](long s, int64_t contentLength) {
        // The caller's size wins over the announced length. If neither exists the limit stays
        // negative, and the first piece that carries bytes is refused.
        if (limit < 0) limit = contentLength;
        return s == 200;
      },
      [&](std::string_view piece) -> Result<> {
        // Counted before the sink is called, so a piece that crosses the limit is dropped whole:
        // with a limit of 100 and a first piece of 4096 bytes the sink sees nothing.
        received += static_cast<int64_t>(piece.size());
        if (received > limit) {
          return fail(errorf("download longer than announced: more than {} bytes of {}",
                             std::max<int64_t>(limit, 0), hash));
        }
        return sink(piece);
      }));
  if (status != 200)
    return fail(Error(fmt::format("download failed: {}", status), statusErrc(status)));
  return received;
}

Result<HashCheckResponse> APIClient::BatchHashCheck(const std::vector<std::string>& hashes) {
  return postJson<HashCheckResponse>("/api/sync/batch/hash-check", hashListBody(hashes));
}

Result<std::map<std::string, std::string>> APIClient::BatchDownload(
    const std::vector<std::string>& hashes) {
  // Decoded as a BatchDownloadResponse would be, with the same errors, but
  // each item's content is decoded from where the document holds it, and
  // the text and each item go as soon as they are read: an answer is held
  // about once instead of three times.
  Json doc;
  {
    const std::string text =
        QV_TRY(doRequest(http::Request{.method = "POST",
                                       .url = baseURL() + "/api/sync/batch/download",
                                       .headers = {"Content-Type: application/json"},
                                       .body = json::dumpCompact(hashListBody(hashes)),
                                       .maxAnswerBytes = kMaxBatchDownloadAnswer}));
    doc = QV_TRY(json::parse(text));
  }
  std::map<std::string, std::string> contents;
  // A null answer, missing "items" and null "items" all give an empty map; other wrong types fail
  // the whole call.
  if (doc.is_null()) return contents;
  if (!doc.is_object()) return fail(json::typeError(doc, "object"));
  const auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return contents;
  const auto itemsError = [](Error e) {
    return fail(wrapf(std::move(e), "json: field \"items\""));
  };
  if (!items->is_array()) return itemsError(json::typeError(*items, "array"));
  std::string bytes;
  for (Json& j : *items) {
    Json content;
    if (j.is_object()) {
      // Moves the text out and leaves null behind, so that decodeValue does not copy it; its type
      // then has to be checked by hand below.
      if (const auto c = j.find("content"); c != j.end()) content = std::exchange(*c, nullptr);
    }
    BatchDownloadItem item;
    if (auto read = json::decodeValue(j, item); !read) return itemsError(std::move(read).error());
    if (!content.is_null() && !content.is_string()) {
      return itemsError(wrapf(json::typeError(content, "string"), "json: field \"content\""));
    }
    j = nullptr;
    // The skipped item leaves an earlier one with the same hash in place.
    if (!item.Error.empty()) continue;
    // An item that cannot be decoded counts as not delivered; the caller
    // fetches every missing hash on its own.
    const std::string* text = content.get_ptr<const std::string*>();
    // Missing or null content counts as empty text and gives empty content, so {"hash":"d"} yields
    // "" for d.
    if (!base64DecodeInto(text ? std::string_view(*text) : std::string_view(), bytes)) continue;
    // A later item of the same hash replaces an earlier one.
    contents.insert_or_assign(item.Hash, std::move(bytes));
  }
  return contents;
}

Result<std::vector<BatchInlineUploadResult>> APIClient::BatchInlineUpload(
    const std::vector<InlineUploadItem>& items) {
  return postInlineUpload(batchInlineUploadText(items));
}

Result<std::vector<BatchInlineUploadResult>> APIClient::BatchInlineUpload(
    std::vector<InlineUploadItem>&& items) {
  std::string body = batchInlineUploadText(items);
  // Frees the items before sending, as body already holds their content; the caller's vector is
  // empty afterwards.
  items = {};
  return postInlineUpload(std::move(body));
}

// Success means that the batch was answered; each result's own Error tells whether its item was
// taken.
Result<std::vector<BatchInlineUploadResult>> APIClient::postInlineUpload(std::string body) {
  const std::string text = QV_TRY(postText("/api/sync/batch/inline-upload", std::move(body)));
  BatchInlineUploadResponse answer = QV_TRY(json::decode<BatchInlineUploadResponse>(text));
  return std::move(answer.Results);
}

Result<std::string> APIClient::GetDeltaStrategy(const std::string& hash, int64_t size,
                                                bool isText) {
  DeltaStrategyResponse answer = QV_TRY(postJson<DeltaStrategyResponse>(
      "/api/sync/delta/strategy", deltaStrategyBody(hash, size, isText)));
  return std::move(answer.Strategy);
}

Result<std::vector<TextDiffOp>> APIClient::ComputeTextDelta(const std::string& oldHash,
                                                            std::string_view newContent) {
  TextDeltaResponse answer = QV_TRY(
      postJson<TextDeltaResponse>("/api/sync/delta/text", textDeltaBody(oldHash, newContent)));
  return std::move(answer.Ops);
}

// oldHash names the text the ops start from and also the version the path must still hold; a file
// changed since gives Errc::remote_changed.
Result<std::optional<FileInfo>> APIClient::ApplyTextDelta(const std::string& oldHash,
                                                          const std::vector<TextDiffOp>& ops,
                                                          const std::string& path,
                                                          const std::string& folderID) {
  FileResponse answer = QV_TRY(postJson<FileResponse>(
      "/api/sync/delta/text/apply", applyTextDeltaBody(oldHash, ops, path, folderID)));
  return std::move(answer.File);
}

Result<> APIClient::DeleteFile(const std::string& path, const std::string& folderID,
                               const std::optional<std::string>& baseHash) {
  // Without baseHash the body names no expected version. The answer is not read, so its shape does
  // not matter.
  QV_TRY(post("/api/sync/delete", deleteBody(path, folderID, baseHash)));
  return {};
}

}  // namespace quorvel
