/*
 * Decides what happens to a request once its head is read. begin() records it, applies injected
 * faults, finds the route and checks the user; it then returns either a finished Response or a
 * Call that takes the body. JSON routes share JsonCall, which gathers the body and runs the
 * handler in finish(), while streaming routes supply their own Call. WebSocket upgrades go through
 * beginWebSocket() instead, which yields a user ID or a refusal.
 */
#include "devserver/router.h"

#include <thread>

#include "devserver/accounts.h"
#include "devserver/faults.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

constexpr std::string_view kWebSocketPath = "/api/sync/ws";
// Requests below this prefix are neither recorded nor given faults, so a test can still steer the
// server while faults are set for other paths.
constexpr std::string_view kAdminPrefix = "/api/_test/";

// A JSON route's body, collected in memory up to kMaxJsonBody.
class JsonCall : public Call {
 public:
  // recordSlot is the request's place in the fault recorder, or -1 when it was not recorded. The
  // route is held by reference and must outlive the call.
  JsonCall(Ctx ctx, const Route& route, int64_t recordSlot)
      : ctx_(std::move(ctx)), route_(route), recordSlot_(recordSlot) {
    // The router refused announced lengths over kMaxJsonBody already.
    if (ctx_.head.contentLength) body_.reserve(static_cast<size_t>(*ctx_.head.contentLength));
  }

  Result<> write(std::string_view data) override {
    // Checked before appending, so the body never grows past the limit; exactly kMaxJsonBody bytes
    // still pass. This catches bodies that came without an announced length.
    if (body_.size() + data.size() > static_cast<size_t>(kMaxJsonBody)) {
      return fail(httpError(413, "request body too large"));
    }
    body_.append(data);
    return {};
  }

  Response finish() override {
    if (recordSlot_ >= 0) ctx_.s.faults.recordBody(recordSlot_, body_);
    auto r = route_.handle(ctx_, body_);
    // The wait comes after the handler, so the work is done while the client is still waiting for
    // its answer.
    if (auto wait = ctx_.s.faults.answerDelayFor(ctx_.head.path); wait.count() > 0) {
      std::this_thread::sleep_for(wait);
    }
    // The handler's result is dropped here, but its effects stay: the client sees a failure for a
    // request that was in fact carried out.
    if (auto lost = ctx_.s.faults.takeLostAnswer(ctx_.head.path)) {
      Response answer;
      answer.status = lost->status;
      answer.body = lost->body;
      return answer;
    }
    return r ? std::move(*r) : devserver::errorResponse(r.error());
  }

 private:
  Ctx ctx_;
  const Route& route_;
  const int64_t recordSlot_;
  std::string body_;
};

// Compares segment by segment, each with its leading slash; searching from index 1 skips that
// slash. Pattern "/a/{}" against "/a/b" matches "/a", then "/{}" takes "b" into params. "/a/"
// fails, as a parameter needs at least one character. After a failed match params may hold
// leftovers, which the next call clears.
bool matchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::string>& params) {
  params.clear();
  while (!pattern.empty() || !path.empty()) {
    size_t pSlash = pattern.find('/', 1), sSlash = path.find('/', 1);
    std::string_view pSeg = pattern.substr(0, pSlash), sSeg = path.substr(0, sSlash);
    // One side has run out before the other, so the segment counts differ.
    if (pSeg.empty() || sSeg.empty()) return false;
    if (pSeg == "/{}") {
      if (sSeg.size() < 2) return false;
      params.emplace_back(sSeg.substr(1));
    } else if (pSeg != sSeg) {
      return false;
    }
    pattern = pSlash == std::string_view::npos ? std::string_view() : pattern.substr(pSlash);
    path = sSlash == std::string_view::npos ? std::string_view() : path.substr(sSlash);
  }
  return true;
}

}  // namespace

// match() hands out pointers into routes_ and a JsonCall keeps a reference to its route, so the
// table must not change after construction.
Router::Router(Services services, bool testHooks, bool logRequests)
    : services_(services), logRequests_(logRequests) {
  for (auto group : {accountRoutes(), syncRoutes(), batchRoutes(), deltaRoutes()}) {
    routes_.insert(routes_.end(), group.begin(), group.end());
  }
  if (testHooks) {
    auto admin = adminRoutes();
    routes_.insert(routes_.end(), admin.begin(), admin.end());
  }
}

// A route with the right path but another method does not end the search, since a later one may
// have the same path. pathKnown then lets begin() answer 405 instead of 404.
const Route* Router::match(const std::string& method, const std::string& path,
                           std::vector<std::string>& params, bool& pathKnown) const {
  pathKnown = false;
  for (const Route& r : routes_) {
    if (!matchPattern(r.pattern, path, params)) continue;
    pathKnown = true;
    if (r.method == method) return &r;
  }
  return nullptr;
}

// Delay and failure can both hit one request: the wait comes first, then the failure is returned.
std::optional<Response> Router::applyFaults(const std::string& path) {
  if (path.starts_with(kAdminPrefix)) return std::nullopt;
  auto wait = services_.faults.delayFor(path);
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  if (auto failure = services_.faults.takeFailure(path)) {
    Response r;
    r.status = failure->status;
    r.body = failure->body;
    return r;
  }
  return std::nullopt;
}

RequestHandler::Begin Router::begin(const RequestHead& head) {
  // Recorded before faults, routing and sign-in, so requests refused by those are in the record as
  // well.
  const int64_t recordSlot =
      head.path.starts_with(kAdminPrefix)
          ? -1
          : services_.faults.recordRequest(head.method, head.path, head.authorization);
  if (auto injected = applyFaults(head.path)) return {std::move(*injected), nullptr};
  Ctx ctx{services_, head, {}, {}};
  bool pathKnown = false;
  const Route* route = match(head.method, head.path, ctx.params, pathKnown);
  if (!route) {
    return {devserver::errorResponse(pathKnown ? httpError(405, "method not allowed")
                                               : httpError(404, "not found")),
            nullptr};
  }
  if (route->auth) {
    auto user = services_.accounts.authenticate(head.authorization);
    if (!user) return {devserver::errorResponse(user.error()), nullptr};
    ctx.userId = std::move(*user);
  }
  // Streaming routes leave before the kMaxJsonBody check and are not given the record slot; limits
  // on their bodies are up to their own Call.
  if (route->stream) {
    auto call = route->stream(std::move(ctx));
    if (!call) return {devserver::errorResponse(call.error()), nullptr};
    return {std::nullopt, std::move(*call)};
  }
  // Refuses by the announced length before any of the body is read. It also bounds what JsonCall
  // reserves up front.
  if (head.contentLength && *head.contentLength > static_cast<uint64_t>(kMaxJsonBody)) {
    return {devserver::errorResponse(httpError(413, "request body too large")), nullptr};
  }
  return {std::nullopt, std::make_unique<JsonCall>(std::move(ctx), *route, recordSlot)};
}

// The path is checked before faults are applied. Refusal by the fault switch comes before sign-in,
// so a client gets the 503 even with a bad token.
std::expected<std::string, Response> Router::beginWebSocket(const RequestHead& head) {
  if (head.path != kWebSocketPath) {
    return std::unexpected(devserver::errorResponse(httpError(404, "not found")));
  }
  if (auto injected = applyFaults(head.path)) return std::unexpected(std::move(*injected));
  if (services_.faults.refusingWebSockets()) {
    return std::unexpected(
        devserver::errorResponse(httpError(503, "notification channel unavailable")));
  }
  auto user = services_.accounts.authenticate(head.authorization);
  if (!user) return std::unexpected(devserver::errorResponse(user.error()));
  return std::move(*user);
}

Response Router::errorResponse(const Error& error) {
  return devserver::errorResponse(error);
}

void Router::logRequest(const RequestHead& head, int status, double millis) {
  if (!logRequests_) return;
  printLine(fmt::format("{} {} {} {} {:.1f}ms", head.peer, head.method, head.path, status, millis));
}

}  // namespace quorvel::devserver
