/*
 * Accepts connections on a loopback port, joins each to a new connection to the target and counts
 * the bytes in both directions. Start sets up the listening socket before it starts the accept
 * thread; acceptLoop then opens the pairs and starts two copy threads for each. The two copies
 * share a Connection, whose running count decides which of them closes the sockets, and mu_ guards
 * it together with the lists. The destructor ends the accept thread first, so no pair can be added
 * while it cuts the others.
 */
#include "bench/byte_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel::bench {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

uint16_t urlPort(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t colon = url.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  if (colon == std::string::npos) return 0;
  const long port = std::strtol(url.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

Result<std::unique_ptr<ByteRelay>> ByteRelay::Start(uint16_t target) {
  std::unique_ptr<ByteRelay> relay(new ByteRelay());
  relay->target_ = target;
  relay->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relay->listenFd_ < 0) return fail(Error::fromErrno("relay socket", errno));
  // Port 0 lets the system choose a free port; getsockname below reads back which one it chose.
  sockaddr_in addr = loopback(0);
  if (::bind(relay->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(relay->listenFd_, 64) != 0) {
    return fail(Error::fromErrno("relay listen", errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(relay->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(Error::fromErrno("relay getsockname", errno));
  }
  relay->port_ = ntohs(addr.sin_port);
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

ByteRelay::~ByteRelay() {
  stopping_ = true;
  // The shutdown wakes a blocked accept4. The close waits until the threads are joined, so the
  // descriptor's number cannot be reused while acceptLoop still holds it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : connections_) {
      if (c->client >= 0) ::shutdown(c->client, SHUT_RDWR);
      if (c->server >= 0) ::shutdown(c->server, SHUT_RDWR);
    }
    // The joins happen after the lock is released, because each copy takes mu_ before it ends.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool ByteRelay::usedPort(uint16_t port) const {
  std::lock_guard lock(mu_);
  return ports_.contains(port);
}

std::string ByteRelay::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void ByteRelay::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(target_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // The device sees a refused connection, as it would without the relay.
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool named = ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    auto c = std::make_shared<Connection>(Connection{client, server});
    std::lock_guard lock(mu_);
    // Recorded before the copy threads start, so usedPort knows the port before the target
    // receives a relayed byte.
    if (named) ports_.insert(ntohs(local.sin_port));
    connections_.push_back(c);
    threads_.emplace_back([this, c] { copy(c, true); });
    threads_.emplace_back([this, c] { copy(c, false); });
  }
}

void ByteRelay::copy(const std::shared_ptr<Connection>& c, bool down) {
  const int from = down ? c->server : c->client;
  const int to = down ? c->client : c->server;
  std::atomic<uint64_t>& counter = down ? down_ : up_;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t sent = 0;
    while (sent < n) {
      const ssize_t w = ::send(to, buf.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      sent += w;
    }
    counter += static_cast<uint64_t>(sent);
    if (sent < n) break;
  }
  // Pass the end on, and stop taking what the other side can no longer get.
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
  std::lock_guard lock(mu_);
  // Setting both to -1 under mu_ keeps the destructor from shutting down a descriptor number that
  // the system has since given to something else.
  if (--c->running == 0) {
    ::close(c->client);
    ::close(c->server);
    c->client = c->server = -1;
  }
}

}  // namespace quorvel::bench
