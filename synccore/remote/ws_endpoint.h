// Where a notification channel's URL leads: the endpoint that a ws:// or
// wss:// URL names, and the HTTP proxy that the environment names for it.
// Used by the connection (ws_connection.cpp) before it dials.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel {

struct WSEndpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query
};

// The endpoint of url, ws://host[:port]/path or wss://...: a host in
// brackets is an IPv6 address, user information before '@' is dropped, the
// port defaults to 80 (ws) or 443 (wss) and the target to "/". A URL of
// another scheme, with an unclosed '[' or without a host is an error that
// names it.
Result<WSEndpoint> parseWSURL(const std::string& url);

struct WSProxy {
  std::string host;
  std::string port;
  std::string basicAuth;  // base64 of user:password, or empty
};

// The proxy that the environment names for this endpoint, as HTTP clients
// read it: https_proxy for wss, http_proxy for ws (either in capitals too),
// minus no_proxy and the loopback host; none when there is none. Its port
// defaults to 80, and user:password before '@' becomes basicAuth.
std::optional<WSProxy> proxyFor(const WSEndpoint& ep);

}  // namespace quorvel
