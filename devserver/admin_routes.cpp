// The test-hook routes, served only when the server runs with test hooks:
//   POST /api/_test/faults  {"op": ..., ...}   sets a fault (below)
//   POST /api/_test/token   {"email": ...}     a token without the code exchange
//   GET  /api/_test/code?email=...             the last code sent to the address
//   GET  /api/_test/stalled                    {"points": [...]}: where requests wait
// Fault operations and their keys:
//   fail_next {route, count, status, body, skip}  delay {route, ms}
//   cut_download {bytes, count}                corrupt_download {count}
//   corrupt_batch_download {count}
//   close_websockets                           refuse_websockets {on}
//   strip_batch_paths {on}                     force_delta_strategy {strategy}
//   stall {point, ms}                          clear
// Hostile mode (the server lies; devserver/README.md):
//   list_hostile {files: [{path, hash, size}], folders: [path]}
//   announce_hostile {action}                  resize_download {delta, count}
//   deep_json {route, depth, count}            flood_notifications {payload, count}
#include <chrono>

#include "devserver/accounts.h"
#include "devserver/faults.h"
#include "devserver/routes.h"

namespace quorvel::devserver {

namespace {

Result<int> intIn(const Json& req, std::string_view key, int64_t dflt, int64_t lo, int64_t hi) {
  auto it = req.find(key);
  int64_t v = (it == req.end() || it->is_null()) ? dflt : QV_TRY(needInt(req, key));
  if (v < lo || v > hi) return fail(httpError(400, fmt::format("\"{}\" out of range", key)));
  return static_cast<int>(v);
}

Result<Response> setFault(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string op = QV_TRY(needString(req, "op"));
  FaultSet& f = ctx.s.faults;
  if (op == "fail_next") {
    std::string route = QV_TRY(needString(req, "route"));
    int count = QV_TRY(intIn(req, "count", 1, 1, 1000000));
    int status = QV_TRY(intIn(req, "status", 500, 100, 599));
    int skip = QV_TRY(intIn(req, "skip", 0, 0, 1000000));
    auto text = QV_TRY(optString(req, "body"));
    f.failAfter(route, skip, count, status, text.value_or(R"({"error":"injected failure"})"));
  } else if (op == "delay") {
    std::string route = QV_TRY(needString(req, "route"));
    int ms = QV_TRY(intIn(req, "ms", 0, 0, 600000));
    f.delay(route, std::chrono::milliseconds(ms));
  } else if (op == "cut_download") {
    int64_t bytes = QV_TRY(needInt(req, "bytes"));
    int count = QV_TRY(intIn(req, "count", 1, 0, 1000000));
    f.cutDownloadAfter(bytes, count);
  } else if (op == "corrupt_download") {
    f.corruptDownload(QV_TRY(intIn(req, "count", 1, 0, 1000000)));
  } else if (op == "corrupt_batch_download") {
    f.corruptBatchDownload(QV_TRY(intIn(req, "count", 1, 0, 1000000)));
  } else if (op == "close_websockets") {
    f.closeAllWebSockets();
  } else if (op == "refuse_websockets") {
    f.refuseWebSockets(QV_TRY(optBool(req, "on")));
  } else if (op == "strip_batch_paths") {
    f.stripBatchResultPaths(QV_TRY(optBool(req, "on")));
  } else if (op == "force_delta_strategy") {
    auto strategy = QV_TRY(optString(req, "strategy"));
    f.forceDeltaStrategy(strategy.value_or(""));
  } else if (op == "list_hostile") {
    std::vector<HostileFile> files;
    std::vector<std::string> folders;
    if (auto it = req.find("files"); it != req.end() && it->is_array()) {
      for (const Json& item : *it) {
        if (!item.is_object()) return fail(httpError(400, "\"files\" holds a non-object"));
        files.push_back({QV_TRY(needString(item, "path")), QV_TRY(needString(item, "hash")),
                         QV_TRY(optInt(item, "size"))});
      }
    }
    if (auto r = json::read(req, "folders", folders); !r) {
      return fail(httpError(400, r.error().message()));
    }
    f.listHostile(files, folders);
  } else if (op == "announce_hostile") {
    f.announceHostile(QV_TRY(needString(req, "action")));
  } else if (op == "resize_download") {
    int64_t delta = QV_TRY(needInt(req, "delta"));
    f.resizeDownload(delta, QV_TRY(intIn(req, "count", 1, 0, 1000000)));
  } else if (op == "deep_json") {
    std::string route = QV_TRY(needString(req, "route"));
    int depth = QV_TRY(intIn(req, "depth", 10000, 1, 10000000));
    f.answerDeepJson(route, depth, QV_TRY(intIn(req, "count", 1, 1, 1000000)));
  } else if (op == "flood_notifications") {
    std::string payload = QV_TRY(needString(req, "payload"));
    f.floodNotifications(payload, QV_TRY(intIn(req, "count", 1, 0, 1000000)));
  } else if (op == "stall") {
    std::string point = QV_TRY(needString(req, "point"));
    int ms = QV_TRY(intIn(req, "ms", 0, 0, 600000));
    f.stallAt(point, std::chrono::milliseconds(ms));
  } else if (op == "clear") {
    f.clear();
  } else {
    return fail(httpError(400, fmt::format("unknown fault operation \"{}\"", op)));
  }
  return ok({{"status", "ok"}});
}

Result<Response> issueToken(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string email = QV_TRY(needString(req, "email"));
  auto [token, user] = QV_TRY(ctx.s.accounts.issueToken(email));
  return ok(signInJson(token, user));
}

Result<Response> lastCode(Ctx& ctx, std::string_view) {
  std::string email = queryParam(ctx.head.query, "email").value_or("");
  return ok({{"code", ctx.s.accounts.lastCode(email)}});
}

Result<Response> stalledPoints(Ctx& ctx, std::string_view) {
  OrderedJson out;
  out["points"] = ctx.s.faults.stalledPoints();
  return ok(out);
}

}  // namespace

std::vector<Route> adminRoutes() {
  return {
      {"POST", "/api/_test/faults", false, setFault},
      {"POST", "/api/_test/token", false, issueToken},
      {"GET", "/api/_test/code", false, lastCode},
      {"GET", "/api/_test/stalled", false, stalledPoints},
  };
}

}  // namespace quorvel::devserver
