// A TCP relay on loopback that counts the bytes it passes: a device logged in
// through relay.url() talks to the server through it, so the bytes the
// server sent that device (answers, downloads, notifications; headers
// included) are counted exactly, whatever the client or server log says.
//
// Each accepted connection gets a connection to the target of its own and
// two threads that copy one direction each; an end of input on one side is
// passed on as a half-close. The counters may be read from any thread; the
// destructor cuts every connection and waits for the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvel::bench {

class ByteRelay {
 public:
  // Listens on 127.0.0.1 with a free port and relays to 127.0.0.1:target.
  // An error when the listening socket cannot be set up.
  static Result<std::unique_ptr<ByteRelay>> Start(uint16_t target);
  ~ByteRelay();
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  // "http://127.0.0.1:PORT" of the relay.
  std::string url() const;
  // Bytes passed from the target to the connecting side so far.
  uint64_t bytesDown() const { return down_.load(); }
  // Bytes passed from the connecting side to the target so far.
  uint64_t bytesUp() const { return up_.load(); }
  // Whether port is the local port of one of the relay's connections to the
  // target, past or present: how the target's log of peers tells the relayed
  // device's requests from others'. A port the system gave out again after
  // the relay's connection closed would count too.
  bool usedPort(uint16_t port) const;

 private:
  struct Connection {
    int client = -1, server = -1;
    int running = 2;  // directions still copying; the last one closes both
  };

  ByteRelay() = default;
  void acceptLoop();
  void copy(const std::shared_ptr<Connection>& c, bool down);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<uint64_t> down_{0}, up_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards connections_, threads_ and ports_
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::set<uint16_t> ports_;
  std::thread acceptor_;
};

// The port of a URL "http://host:PORT[/...]"; 0 when it names none.
uint16_t urlPort(const std::string& url);

}  // namespace quorvel::bench
