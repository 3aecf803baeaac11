// One WebSocket connection of the notification client, kept apart so that
// only ws_connection.cpp includes Boost.Beast.
//
// dial() resolves, connects (through an HTTP CONNECT proxy when the
// environment names one), runs TLS for wss:// (the system trust store and the
// anchors of trust.h, host name check, SNI) and the WebSocket handshake with the bearer token, all
// within the handshake time-out. On success a network thread runs the connection: reads, the
// periodic ping and the close handshake all happen there, so the stream is only ever used from one
// thread.
//
// Thread-safety: read() is called by one reader thread at a time; abort() and
// close() may be called from any thread (but not from the network thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace quorvel {

namespace http {
class TrustAnchors;
}

struct WSDialSettings {
  std::string url;  // ws://host[:port]/path or wss://...
  std::string token;
  std::chrono::milliseconds handshakeTimeout;
  std::chrono::milliseconds pingPeriod;
  // Trusted beside the system store (trust.h); none when null.
  std::shared_ptr<const http::TrustAnchors> trust;
};

class WSConnection {
 public:
  explicit WSConnection(WSDialSettings settings);
  ~WSConnection();
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  // Fails with Errc::unauthorized when the server answers the handshake
  // with 401 (the token is refused).
  Result<> dial();
  // The next whole message, text or binary; an error once the connection is
  // lost or closed.
  Result<std::string> read();
  // Cuts a dial or an open connection short without a close handshake.
  void abort();
  // Sends a close message (1000) when open, errors ignored, closes the
  // socket and joins the network thread. Idempotent.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Error> badURL_;  // set instead of impl_ for a malformed URL
};

// Largest message accepted from the server; a larger one ends the connection.
inline constexpr size_t kMaxWSMessageBytes = 4 << 20;

}  // namespace quorvel
