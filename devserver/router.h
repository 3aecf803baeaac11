// Routes each request to its handler: injected faults first, then the route
// table, then the bearer token, then the body (collected whole for JSON
// routes, streamed for the chunk upload). Also admits WebSocket handshakes
// and writes the request log.
//
// Thread-safe: connection threads call it at the same time; it keeps no
// state of its own beyond the fixed route table.
#pragma once

#include <string>
#include <vector>

#include "devserver/exchange.h"
#include "devserver/routes.h"

namespace quorvel::devserver {

class Router : public RequestHandler {
 public:
  Router(Services services, bool testHooks, bool logRequests);

  Begin begin(const RequestHead& head) override;
  std::expected<std::string, Response> beginWebSocket(const RequestHead& head) override;
  Response errorResponse(const Error& error) override;
  void logRequest(const RequestHead& head, int status, double millis) override;

 private:
  // The route for method and path, with its parameters; nullptr when none.
  // pathKnown tells a wrong method (405) from an unknown path (404).
  const Route* match(const std::string& method, const std::string& path,
                     std::vector<std::string>& params, bool& pathKnown) const;
  // An injected failure or delay for the path; the answer if it fails.
  std::optional<Response> applyFaults(const std::string& path);

  Services services_;
  const bool logRequests_;
  std::vector<Route> routes_;
};

}  // namespace quorvel::devserver
