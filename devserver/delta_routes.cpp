// Delta strategy, text delta and its apply.
#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/routes.h"
#include "devserver/textdiff.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// The content of a base version that the user holds; 404 when unknown.
Result<std::string> baseContent(Ctx& ctx, const std::string& hash) {
  QV_TRY(requireHash(hash));
  // The blob store knows nothing of users, so this lookup is what ties the hash to the asking
  // user; it has to come before the read.
  auto size = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash));
  if (!size) return fail(httpError(404, "base content not found"));
  // A base above kMaxDeltaSize fails here with the 413 of read(), and one removed since the lookup
  // with its 404.
  return ctx.s.blobs.read(hash, kMaxDeltaSize);
}

// Answers "full" wherever a text delta would not work, including for a malformed hash or an
// unknown base, so the client can still upload; textDelta and applyDelta answer an unknown base
// with 404. A forced strategy goes out as it is, before hash, size and base are looked at.
Result<Response> strategy(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string hash = QV_TRY(needString(req, "hash"));
  int64_t size = QV_TRY(needInt(req, "size"));
  bool isText = QV_TRY(optBool(req, "is_text"));
  std::string forced = ctx.s.faults.forcedStrategy();
  auto answer = [](std::string s) { return ok({{"strategy", std::move(s)}}); };
  if (!forced.empty()) return answer(forced);
  // The checks that need only the request come first, so a binary or oversized file costs neither
  // a metadata lookup nor a disk read.
  if (!isText || size < 0 || size > kMaxDeltaSize || !isContentHash(hash)) return answer("full");
  auto baseSize = QV_TRY(ctx.s.store.contentSize(ctx.userId, hash));
  if (!baseSize || *baseSize > kMaxDeltaSize) return answer("full");
  // The delta carries lines as JSON text, so only a base that is valid
  // UTF-8 travels through it unchanged.
  std::string base = QV_TRY(ctx.s.blobs.read(hash, kMaxDeltaSize));
  return answer(isDeltaText(base) ? "text_diff" : "full");
}

// Writes the same three keys that readOps takes back, so the ops from textDelta can be sent to
// applyDelta unchanged. A key renamed here must be renamed there too.
OrderedJson opJson(const TextOp& op) {
  OrderedJson j;
  j["type"] = op.type;
  j["lines"] = op.lines;
  j["start"] = op.start;
  return j;
}

Result<Response> textDelta(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string hash = QV_TRY(needString(req, "hash"));
  std::string next = QV_TRY(needString(req, "new_content"));
  // Bounds one side of the diff; the read in baseContent bounds the other, so diffLines never gets
  // more than kMaxDeltaSize bytes on either side.
  if (static_cast<int64_t>(next.size()) > kMaxDeltaSize) {
    return fail(httpError(413, "new content too large for a text delta"));
  }
  std::string base = QV_TRY(baseContent(ctx, hash));
  OrderedJson ops = OrderedJson::array();
  for (const TextOp& op : diffLines(base, next)) ops.push_back(opJson(op));
  return ok({{"ops", std::move(ops)}});
}

// Missing or null "ops" count as an empty list, while any other value that is not a list is a 400.
// The type is only required to be present: an unknown one is not refused here but passed on to
// applyLines.
Result<std::vector<TextOp>> readOps(const Json& req) {
  auto it = req.find("ops");
  if (it == req.end() || it->is_null()) return std::vector<TextOp>();
  if (!it->is_array()) return fail(httpError(400, "\"ops\" must be a list"));
  std::vector<TextOp> ops;
  for (const Json& j : *it) {
    if (!j.is_object()) return fail(httpError(400, "delta operation is not an object"));
    TextOp op;
    op.type = QV_TRY(needString(j, "type"));
    op.start = QV_TRY(optInt(j, "start"));
    if (auto r = json::read(j, "lines", op.lines); !r) {
      return fail(httpError(400, r.error().message()));
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// Checks the request, path and folder before it reads the base from disk, then rebuilds the full
// content in memory and stores it like a whole file.
Result<Response> applyDelta(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string folderId = QV_TRY(needString(req, "folder_id"));
  std::string hash = QV_TRY(needString(req, "hash"));
  std::string rawPath = QV_TRY(needString(req, "path"));
  std::vector<TextOp> ops = QV_TRY(readOps(req));
  std::string path = QV_TRY(requirePath(rawPath));
  Folder folder = QV_TRY(requireFolder(ctx, folderId));
  std::string base = QV_TRY(baseContent(ctx, hash));
  std::string content = QV_TRY(applyLines(base, ops, kMaxDeltaSize));
  // The ops were made against that base: applied to any other version they
  // would silently undo whatever changed it.
  StoredFile stored = QV_TRY(storeContent(ctx, folder, path, content, hash));
  // A refusal comes back as an outcome and not as an Error, so the answer can be built from the
  // file that storeContent returned.
  if (stored.outcome == StoreOutcome::refused) return changedResponse(stored.file);
  return ok({{"file", fileJson(stored.file)}});
}

}  // namespace

std::vector<Route> deltaRoutes() {
  return {
      {"POST", "/api/sync/delta/strategy", true, strategy},
      {"POST", "/api/sync/delta/text", true, textDelta},
      {"POST", "/api/sync/delta/text/apply", true, applyDelta},
  };
}

}  // namespace quorvel::devserver
