// The network side of the server: one listening port for HTTP (or HTTPS)
// and the WebSocket channel, built on Boost.Beast, which stays inside
// transport.cpp, message_io.cpp and websocket.cpp.
//
// Each HTTP connection gets a thread of its own that reads requests
// (keep-alive), hands each to the RequestHandler and writes the answers,
// streaming file contents from disk. A WebSocket handshake moves the
// connection to the one I/O thread, where all channels run asynchronously
// and register with the Hub.
//
// Thread-safe. stop() closes the listener and every connection and waits
// for the threads; the handler and hub must outlive the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace quorvel::devserver {

class Hub;
class RequestHandler;

struct TransportOptions {
  std::string host;
  uint16_t port = 0;
  std::string tlsCertFile;  // both set: TLS
  std::string tlsKeyFile;
};

class Transport {
 public:
  // Listens and starts accepting; failures to listen or to load the TLS
  // files are errors.
  static Result<std::unique_ptr<Transport>> Start(const TransportOptions& options,
                                                  RequestHandler& handler, Hub& hub);
  virtual ~Transport() = default;
  virtual uint16_t port() const = 0;
  virtual void stop() = 0;
};

}  // namespace quorvel::devserver
