// Batch hash check, batch download and batch inline upload.
#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/routes.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// The "hashes" list of a batch request: strings, at most `limit` of them.
Result<std::vector<std::string>> hashList(std::string_view body, size_t limit) {
  // Duplicates are kept and count towards the limit, and the order is that of the request; both
  // callers answer entry by entry.
  Json req = QV_TRY(parseObject(body));
  std::vector<std::string> hashes;
  // Handled by hand instead of with QV_TRY, so that a list of the wrong type becomes a 400
  // carrying the reader's message.
  if (auto r = json::read(req, "hashes", hashes); !r) {
    return fail(httpError(400, r.error().message()));
  }
  if (hashes.size() > limit) {
    return fail(httpError(400, fmt::format("at most {} hashes per request", limit)));
  }
  return hashes;
}

Result<Response> hashCheck(Ctx& ctx, std::string_view body) {
  auto hashes = QV_TRY(hashList(body, kMaxHashCheck));
  const auto sizes = QV_TRY(ctx.s.store.contentSizes(ctx.userId, hashes));
  OrderedJson existing = OrderedJson::array(), missing = OrderedJson::array();
  for (size_t i = 0; i < hashes.size(); ++i) {
    const bool have = isContentHash(hashes[i]) && sizes[i].has_value();
    (have ? existing : missing).push_back(hashes[i]);
  }
  OrderedJson out;
  out["existing"] = std::move(existing);
  out["missing"] = std::move(missing);
  return ok(out);
}

Result<Response> batchDownload(Ctx& ctx, std::string_view body) {
  auto hashes = QV_TRY(hashList(body, kMaxBatchItems));
  const bool corrupt = ctx.s.faults.takeBatchCorruption();
  std::string text;
  JsonWriter w(text);
  w.beginObject().key("items").beginArray();
  const auto sizes = QV_TRY(ctx.s.store.contentSizes(ctx.userId, hashes));
  int64_t total = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    const std::string& h = hashes[i];
    auto itemError = [&](std::string_view message) {
      w.beginObject()
          .field("hash", h)
          .field("content", "")
          .field("size", int64_t{0})
          .field("error", message)
          .endObject();
    };
    const std::optional<int64_t> size = isContentHash(h) ? sizes[i] : std::nullopt;
    if (!size) {
      itemError("not found");
      continue;
    }
    if (*size > kMaxBatchItemSize || total + *size > kMaxBatchDownloadTotal) {
      itemError("too large for a batch; download it alone");
      continue;
    }
    auto content = ctx.s.blobs.read(h, kMaxBatchItemSize);
    if (!content) {
      itemError("content unreadable");
      continue;
    }
    total += *size;
    if (corrupt) {
      for (char& c : *content) c = static_cast<char>(c ^ 0x5a);
    }
    if (text.capacity() < text.size() + content->size() * 4 / 3 + 256) {
      text.reserve(std::max(2 * text.capacity(), text.size() + content->size() * 4 / 3 + 256));
    }
    w.beginObject().field("hash", h).key("content").plainValue(base64Encode(*content));
    w.field("size", *size).endObject();
  }
  w.endArray().endObject();
  return okText(std::move(text));
}

// One item of an inline upload, checked and its content stored.
struct InlineItem {
  std::string sentPath;  // "path" as the client sent it
  // Empty means accepted, and the result loop relies on that, so every refusal needs a non-empty
  // message.
  std::string error;
  NewFile file;
};

// The folders a request's items name, each looked up once: a batch of
// hundreds of items names a few folders.
class FolderLookup {
 public:
  explicit FolderLookup(Ctx& ctx) : ctx_(ctx) {}

  // requireFolder's answer for folderId.
  const Result<Folder>& require(const std::string& folderId) {
    auto it = seen_.find(folderId);
    if (it == seen_.end()) it = seen_.emplace(folderId, requireFolder(ctx_, folderId)).first;
    return it->second;
  }

 private:
  Ctx& ctx_;
  std::map<std::string, Result<Folder>, std::less<>> seen_;
};

// content is the buffer each item's bytes are decoded into, reused.
Result<NewFile> prepareInlineItem(const Json& item, FolderLookup& folders, BlobGroup& contents,
                                  std::string& content) {
  if (!item.is_object()) return fail(httpError(400, "item is not an object"));
  std::string rawPath = QV_TRY(needString(item, "path"));
  std::string folderId = QV_TRY(needString(item, "folder_id"));
  // The content is read in place: it is most of the request.
  auto content64 = item.find("content");
  if (content64 == item.end() || !content64->is_string()) {
    QV_TRY(needString(item, "content"));  // its error for a missing or wrong value
    return fail(httpError(400, "missing \"content\""));
  }
  QV_TRY(optInt(item, "base_version"));
  std::optional<std::string> baseHash = QV_TRY(optString(item, "base_hash"));
  std::string path = QV_TRY(requirePath(rawPath));
  const Result<Folder>& folder = folders.require(folderId);
  if (!folder) return fail(folder.error());
  if (!base64DecodeInto(content64->get_ref<const std::string&>(), content)) {
    return fail(httpError(400, "content is not valid base64"));
  }
  std::string hash = QV_TRY(contents.add(content));
  return NewFile{folder->id, path, hash, static_cast<int64_t>(content.size()), baseHash};
}

Result<Response> inlineUpload(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  auto it = req.find("items");
  if (it != req.end() && !it->is_null() && !it->is_array()) {
    return fail(httpError(400, "\"items\" must be a list"));
  }
  const Json empty = Json::array();
  const Json& list = (it == req.end() || it->is_null()) ? empty : *it;
  if (list.size() > kMaxBatchItems) {
    return fail(httpError(400, fmt::format("at most {} items per request", kMaxBatchItems)));
  }

  // A group commit: every content written, then all flushed together and
  // put in place, then all records in one transaction, then the answer and
  // the notifications. The group holds the contents until their records are
  // in (it ends with this function). An item whose base is no longer
  // current is refused alone; the others are stored.
  BlobGroup contents(ctx.s.blobs);
  FolderLookup folders(ctx);
  std::vector<InlineItem> items;
  std::vector<NewFile> accepted;
  std::string content;
  for (const Json& j : list) {
    InlineItem item;
    if (j.is_object() && j.contains("path") && j["path"].is_string()) {
      item.sentPath = j["path"].get<std::string>();
    }
    auto prepared = prepareInlineItem(j, folders, contents, content);
    if (prepared) {
      item.file = *prepared;
      accepted.push_back(*prepared);
    } else {
      if (httpStatusOf(prepared.error()) >= 500) return fail(prepared.error());
      item.error = prepared.error().message();
    }
    items.push_back(std::move(item));
  }
  ctx.s.faults.pass("inline-upload:written");
  QV_TRY(contents.place());
  ctx.s.faults.pass("inline-upload:placed");
  auto stored = QV_TRY(ctx.s.store.storeFiles(ctx.userId, accepted));
  ctx.s.faults.pass("inline-upload:recorded");

  const bool strip = ctx.s.faults.strippingBatchPaths();
  std::string text;
  text.reserve(items.size() * 400 + 16);
  JsonWriter w(text);
  w.beginObject().key("results").beginArray();
  size_t next = 0;
  for (const InlineItem& item : items) {
    w.beginObject().field("path", strip ? lastPathElement(item.sentPath) : item.sentPath);
    if (item.error.empty()) {
      const StoredFile& s = stored[next++];
      if (s.outcome == StoreOutcome::refused) {
        w.field("error", kFileChanged);
      } else {
        notifyStored(ctx, s);
        writeFile(w.key("file"), s.file);
      }
    } else {
      w.field("error", item.error);
    }
    w.endObject();
  }
  w.endArray().endObject();
  return okText(std::move(text));
}

}  // namespace

std::vector<Route> batchRoutes() {
  return {
      {"POST", "/api/sync/batch/hash-check", true, hashCheck},
      {"POST", "/api/sync/batch/download", true, batchDownload},
      {"POST", "/api/sync/batch/inline-upload", true, inlineUpload},
  };
}

}  // namespace quorvel::devserver
