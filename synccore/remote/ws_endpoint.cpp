// Reading a channel URL and the proxy variables of the environment.
#include "synccore/remote/ws_endpoint.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/crypto.h"

namespace quorvel {

Result<WSEndpoint> parseWSURL(const std::string& url) {
  WSEndpoint ep;
  std::string_view rest = url;
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("wss://")) {
    ep.tls = true;
    rest.remove_prefix(6);
  } else {
    return fail(errorf("malformed ws or wss URL: {}", url));
  }
  const auto slash = rest.find('/');
  ep.authority = std::string(rest.substr(0, slash));
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view hostPort = ep.authority;
  // The last '@' counts, so one inside a password does not end up in the host.
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  // Tested before the search for a colon, since an IPv6 address has colons of its own.
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail(errorf("malformed host in URL: {}", url));
    ep.host = std::string(hostPort.substr(1, close - 1));
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
      ep.port = std::string(hostPort.substr(close + 2));
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(hostPort.substr(0, colon));
    ep.port = std::string(hostPort.substr(colon + 1));
  } else {
    ep.host = std::string(hostPort);
  }
  // Also covers a colon with nothing after it, as in "host:".
  if (ep.port.empty()) ep.port = ep.tls ? "443" : "80";
  if (ep.host.empty()) return fail(errorf("missing host in URL: {}", url));
  return ep;
}

namespace {

namespace net = boost::asio;

// A variable set to nothing counts as unset, and the next name is tried.
std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// An entry matches the host itself and its subdomains, with or without a leading dot:
// "example.com" covers "a.example.com" but not "myexample.com", because the dot is part of the
// comparison.
bool exemptByNoProxy(const std::string& host) {
  const std::string list = envFirst({"no_proxy", "NO_PROXY"});
  size_t start = 0;
  // The last entry ends at list.size(), which moves start one past it and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    std::erase(entry, ' ');
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (entry.front() == '.') entry.erase(0, 1);
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<WSProxy> proxyFor(const WSEndpoint& ep) {
  std::string value =
      ep.tls ? envFirst({"https_proxy", "HTTPS_PROXY"}) : envFirst({"http_proxy", "HTTP_PROXY"});
  if (value.empty() || isLoopback(ep.host) || exemptByNoProxy(ep.host)) return std::nullopt;
  if (auto scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  if (auto slash = value.find('/'); slash != std::string::npos) value.resize(slash);
  WSProxy p;
  if (auto at = value.rfind('@'); at != std::string::npos) {
    p.basicAuth = base64Encode(value.substr(0, at));
    value.erase(0, at + 1);
  }
  // In "[::1]" the last colon belongs to the address, which the closing bracket at the end shows;
  // "[::1]:3128" does have a port.
  if (auto colon = value.rfind(':'); colon != std::string::npos && value.back() != ']') {
    p.host = value.substr(0, colon);
    p.port = value.substr(colon + 1);
  } else {
    p.host = value;
    p.port = "80";
  }
  // The resolver takes the bare address, so the brackets come off.
  if (p.host.starts_with('[') && p.host.ends_with(']'))
    p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

}  // namespace quorvel
