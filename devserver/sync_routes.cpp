// Merkle tree and diff, upload init, download and delete.
#include <map>

#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/merkle.h"
#include "devserver/routes.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// Answers the sync requests of a client: it shows the folder tree with its hashes, tells which
// folders differ from the hashes the client knows, and starts uploads, downloads and deletes. The
// handlers check the request and the folder first, then leave the deciding comparison with the
// current content to the Store's transactions. An upload ends at once when the content is already
// recorded for the user; otherwise it gets an ID under which the chunk upload goes on. The tree is
// written recursively, parents around their children.
void writeMerkle(JsonWriter& w, const FolderHashes& node) {
  w.beginObject()
      .field("folder_id", node.folderId)
      .field("path", node.path)
      .field("merkle_hash", node.hash);
  bool any = false;
  for (const FolderHashes& sub : node.children) {
    // Skipped names take no part in the hash and are left out here too.
    if (sub.skipped) continue;
    // The array is opened at the first child that is written, so a folder without any has no
    // "children" key at all.
    if (!any) w.key("children").beginArray();
    any = true;
    writeMerkle(w, sub);
  }
  if (any) w.endArray();
  w.endObject();
}

// Shared by the tree and the diff, so both compare against the same cached hashes. The folder is
// resolved for the calling user before the Store is asked.
Result<std::shared_ptr<const FolderHashes>> folderHashes(Ctx& ctx) {
  Folder folder = QV_TRY(requireFolder(ctx, ctx.params[0]));
  return ctx.s.store.merkleHashes(ctx.userId, folder);
}

Result<Response> merkleTree(Ctx& ctx, std::string_view) {
  auto hashes = QV_TRY(folderHashes(ctx));
  std::string text;
  JsonWriter w(text);
  writeMerkle(w, *hashes);
  return okText(std::move(text));
}

// Goes through the whole tree, parents first, and does not stop at equal hashes. If the client
// knows A:h1 and B:h2 and the tree has A:h9, B:h2 and C:h3, the result is A and C. IDs the client
// names that are not in the tree are ignored.
void collectChanged(const FolderHashes& node, const std::map<std::string, std::string>& known,
                    std::vector<std::string>& changed) {
  auto it = known.find(node.folderId);
  if (it == known.end() || it->second != node.hash) changed.push_back(node.folderId);
  for (const FolderHashes& sub : node.children) collectChanged(sub, known, changed);
}

// An empty "hashes" object makes every folder of the tree count as changed, so the answer is a
// full listing.
Result<Response> merkleDiff(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::map<std::string, std::string> known;
  if (auto r = json::read(req, "hashes", known); !r) {
    return fail(httpError(400, r.error().message()));
  }
  auto hashes = QV_TRY(folderHashes(ctx));
  std::vector<std::string> changed;
  collectChanged(*hashes, known, changed);
  // filesIn() sorts its own copy of the list, so changed keeps the tree order for the answer. It
  // gives the complete listing of those folders, not just the files that differ.
  const std::vector<FileRecord> files = QV_TRY(ctx.s.store.filesIn(ctx.userId, changed));
  std::string text;
  // A rough size to avoid repeated growth: 10 files and 2 folders reserve 3000 + 80 + 64 = 3144
  // bytes. A longer answer still fits, as the string grows.
  text.reserve(files.size() * 300 + changed.size() * 40 + 64);
  JsonWriter w(text);
  w.beginObject().key("changed_folders").beginArray();
  for (const std::string& id : changed) w.value(id);
  w.endArray().key("files").beginArray();
  for (const FileRecord& f : files) writeFile(w, f);
  for (const HostileFile& lie : ctx.s.faults.hostileListing().files) {
    writeFile(w, hostileFileRecord(lie, ctx.params[0]));
  }
  w.endArray().endObject();
  return okText(std::move(text));
}

Result<Response> uploadInit(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string rawPath = QV_TRY(needString(req, "path"));
  std::string folderId = QV_TRY(needString(req, "folder_id"));
  std::string hash = QV_TRY(needString(req, "hash"));
  QV_TRY(requireHash(hash));
  int64_t size = QV_TRY(needInt(req, "size"));
  int64_t baseVersion = QV_TRY(optInt(req, "base_version"));
  std::optional<std::string> baseHash = QV_TRY(optString(req, "base_hash"));
  if (size < 0) return fail(httpError(400, "negative size"));
  // A size of exactly kMaxUploadSize passes.
  if (size > kMaxUploadSize) return fail(httpError(413, "file too large"));
  std::string path = QV_TRY(requirePath(rawPath));
  Folder folder = QV_TRY(requireFolder(ctx, folderId));

  auto exists = [](const FileRecord& file) {
    OrderedJson out;
    out["status"] = "exists";
    out["file"] = fileJson(file);
    return ok(out);
  };
  if (baseHash) {
    // Refused early so that no content travels for nothing; the chunk
    // upload checks again, since another writer may come in between.
    auto current = QV_TRY(ctx.s.store.file(ctx.userId, folder.id, path));
    const std::string cur = current ? current->hash : std::string();
    // Comes before the comparison with baseHash, so a repeated request whose content is already in
    // place succeeds instead of being reported as changed.
    if (current && cur == hash) return exists(*current);
    if (cur != *baseHash) return changedResponse(current.value_or(FileRecord{}));
  }
  if (auto stored = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash))) {
    // The content is here already: record the file from it, send nothing.
    // Its last file may go in between; then the content must travel.
    ctx.s.faults.pass("upload-init:found");
    // The file takes the recorded size *stored, not the size the client claimed.
    auto result = QV_TRY(
        ctx.s.store.storeHeld(ctx.userId, NewFile{folder.id, path, hash, *stored, baseHash}));
    // Another writer may have come in since the check above; storeHeld() compares again inside its
    // transaction.
    if (result && result->outcome == StoreOutcome::refused) return changedResponse(result->file);
    // An empty result means the content has gone since contentSize() found it; control then falls
    // through to a normal pending upload.
    if (result) {
      notifyStored(ctx, *result);
      return exists(result->file);
    }
  }
  // baseHash is kept with the upload, because completeUpload() compares it again when the content
  // has arrived.
  std::string id = QV_TRY(ctx.s.store.createUpload(
      Upload{"", ctx.userId, folder.id, path, hash, size, baseVersion, false, baseHash}));
  OrderedJson out;
  out["status"] = "pending";
  out["upload_id"] = id;
  return ok(out);
}

Result<Response> download(Ctx& ctx, std::string_view) {
  std::string hash = QV_TRY(requireHash(ctx.params[0]));
  // The size is looked up per user, so a content recorded for other users alone gives 404 too.
  auto size = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash));
  if (!size) return fail(httpError(404, "content not found"));
  // Taken after the 404 check, so a request for missing content leaves the fault settings alone.
  FaultSet::DownloadFault fault = ctx.s.faults.takeDownloadFault();
  Response r;
  r.contentType = "application/octet-stream";
  r.file = FileContent{ctx.s.blobs.pathOf(hash), *size, fault.cutAfter, fault.corrupt, fault.resize,
                       fault.bytesPerSecond};
  return r;
}

Result<Response> deleteFile(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string folderId = QV_TRY(needString(req, "folder_id"));
  std::string rawPath = QV_TRY(needString(req, "path"));
  std::optional<std::string> baseHash = QV_TRY(optString(req, "base_hash"));
  std::string path = QV_TRY(requirePath(rawPath));
  Folder folder = QV_TRY(requireFolder(ctx, folderId));
  // A delete that names the version it saw removes only that version: a
  // newer one stays, for its writer's sake.
  Deletion removed = QV_TRY(ctx.s.store.deleteFile(ctx.userId, folder.id, path, baseHash));
  // A refusal always carries the current record, so the dereference has a value.
  if (removed.refused) return changedResponse(*removed.file);
  // Deleting a file that is already gone reaches the state the caller wants,
  // so it is no error; only a real deletion is announced.
  if (removed.file) notifyDeleted(ctx, *removed.file);
  return ok({{"deleted", removed.file.has_value()}});
}

}  // namespace

// The {} in a pattern becomes ctx.params[0] in the handlers. The chunk upload has no plain handler
// but a start function, since its body is not handed over as one string.
std::vector<Route> syncRoutes() {
  return {
      {"GET", "/api/sync/merkle/{}", true, merkleTree},
      {"POST", "/api/sync/merkle/{}/diff", true, merkleDiff},
      {"POST", "/api/sync/upload/init", true, uploadInit},
      {"POST", "/api/sync/upload/chunk", true, nullptr, startChunkUpload},
      {"GET", "/api/sync/download/{}", true, download},
      {"POST", "/api/sync/delete", true, deleteFile},
  };
}

}  // namespace quorvel::devserver
