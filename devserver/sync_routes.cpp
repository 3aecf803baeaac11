// Merkle tree and diff, upload init, download and delete.
#include <map>
#include <set>

#include "base/ignore_rules.h"
#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/merkle.h"
#include "devserver/routes.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

OrderedJson merkleJson(const MerkleDir& dir) {
  OrderedJson j;
  j["folder_id"] = dir.folderId;
  j["path"] = dir.path;
  j["merkle_hash"] = dir.hash;
  OrderedJson children = OrderedJson::array();
  for (const auto& [name, sub] : dir.dirs) {
    // Directories that only come from file paths have no folder of their
    // own; skipped names take no part in the hash and are left out here too.
    if (sub->folderId.empty() || shouldIgnoreDir(name)) continue;
    children.push_back(merkleJson(*sub));
  }
  if (!children.empty()) j["children"] = std::move(children);
  return j;
}

struct HashedTree {
  std::vector<FileRecord> files;
  std::unique_ptr<MerkleDir> root;
};

Result<HashedTree> hashedTree(Ctx& ctx) {
  Folder folder = QV_TRY(requireFolder(ctx, ctx.params[0]));
  auto folders = QV_TRY(ctx.s.store.folders(ctx.userId));
  HashedTree t;
  t.files = QV_TRY(ctx.s.store.files(ctx.userId));
  t.root = buildMerkleTree(folder, folders, t.files);
  hashTree(*t.root);
  return t;
}

Result<Response> merkleTree(Ctx& ctx, std::string_view) {
  HashedTree t = QV_TRY(hashedTree(ctx));
  return ok(merkleJson(*t.root));
}

void collectChanged(const MerkleDir& dir, const std::map<std::string, std::string>& known,
                    std::vector<std::string>& changed) {
  if (!dir.folderId.empty()) {
    auto it = known.find(dir.folderId);
    if (it == known.end() || it->second != dir.hash) changed.push_back(dir.folderId);
  }
  for (const auto& [name, sub] : dir.dirs) {
    if (!sub->folderId.empty()) collectChanged(*sub, known, changed);
  }
}

Result<Response> merkleDiff(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::map<std::string, std::string> known;
  if (auto r = json::read(req, "hashes", known); !r) {
    return fail(httpError(400, r.error().message()));
  }
  HashedTree t = QV_TRY(hashedTree(ctx));
  std::vector<std::string> changed;
  collectChanged(*t.root, known, changed);
  std::set<std::string> changedSet(changed.begin(), changed.end());
  OrderedJson files = OrderedJson::array();
  for (const FileRecord& f : t.files) {
    if (changedSet.count(f.folderId)) files.push_back(fileJson(f));
  }
  for (const HostileFile& lie : ctx.s.faults.hostileListing().files) {
    files.push_back(hostileFileJson(lie, ctx.params[0]));
  }
  OrderedJson out;
  out["changed_folders"] = changed;
  out["files"] = std::move(files);
  return ok(out);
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
    if (current && cur == hash) return exists(*current);
    if (cur != *baseHash) return changedResponse(current.value_or(FileRecord{}));
  }
  if (auto stored = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash))) {
    // The content is here already: record the file from it, send nothing.
    auto result = QV_TRY(
        ctx.s.store.storeFiles(ctx.userId, {NewFile{folder.id, path, hash, *stored, baseHash}}));
    if (result.front().outcome == StoreOutcome::refused) {
      return changedResponse(result.front().file);
    }
    notifyStored(ctx, result.front());
    return exists(result.front().file);
  }
  std::string id = QV_TRY(ctx.s.store.createUpload(
      Upload{"", ctx.userId, folder.id, path, hash, size, baseVersion, false, baseHash}));
  OrderedJson out;
  out["status"] = "pending";
  out["upload_id"] = id;
  return ok(out);
}

Result<Response> download(Ctx& ctx, std::string_view) {
  std::string hash = QV_TRY(requireHash(ctx.params[0]));
  auto size = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash));
  if (!size) return fail(httpError(404, "content not found"));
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
  if (removed.refused) return changedResponse(*removed.file);
  // Deleting a file that is already gone reaches the state the caller wants,
  // so it is no error; only a real deletion is announced.
  if (removed.file) notifyDeleted(ctx, *removed.file);
  return ok({{"deleted", removed.file.has_value()}});
}

}  // namespace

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
