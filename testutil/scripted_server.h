// A loopback HTTP/1.1 server for tests that must see the exact bytes a
// client sends or must answer in ways the reference server never does
// (redirects, stalls). Each request is recorded and answered by the test's
// handler with raw response bytes; a thread serves each connection, and
// connections stay open unless the answer says "Connection: close".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testutil {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The values of every header of that (lower-case) name.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      if (n == name) values.push_back(v);
    }
    return values;
  }
  std::string header(const std::string& name) const {
    auto values = all(name);
    return values.empty() ? std::string() : values.front();
  }
};

// "HTTP/1.1 <status> X" with a Content-Length and the body.
inline std::string rawResponse(int status, const std::string& body,
                               const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

class ScriptedServer {
 public:
  // The handler's answer is written as it is; an empty answer closes the
  // connection without a word, and a handler may block to simulate a stall
  // (it is released when the server stops).
  using Handler = std::function<std::string(const RawRequest&)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool stopping() const { return stopping_; }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads until buffer holds n bytes; false when the peer is gone or the
  // server stops.
  bool fill(int fd, std::string& buffer, size_t n) {
    char chunk[65536];
    while (buffer.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (stopping_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  bool readHead(int fd, std::string& buffer, size_t& headEnd) {
    for (;;) {
      headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) return true;
      if (!fill(fd, buffer, buffer.size() + 1)) return false;
    }
  }

  static void writeAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      size_t headEnd = 0;
      if (!readHead(fd, buffer, headEnd)) return;
      RawRequest req = parseHead(buffer.substr(0, headEnd));
      buffer.erase(0, headEnd + 4);
      if (req.header("expect") == "100-continue") writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      const std::string length = req.header("content-length");
      const size_t n = length.empty() ? 0 : std::stoul(length);
      if (!fill(fd, buffer, n)) return;
      req.body = buffer.substr(0, n);
      buffer.erase(0, n);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const std::string answer = handler_(req);
      if (answer.empty()) return;
      writeAll(fd, answer);
      if (answer.find("Connection: close\r\n") != std::string::npos) return;
    }
  }

  static RawRequest parseHead(const std::string& head) {
    RawRequest req;
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(std::move(name), std::move(value));
      pos = end + 2;
    }
    return req;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;  // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace quorvel::testutil
