// HTTP connections on threads of their own, the listener and the I/O thread.
#include "devserver/transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "devserver/beast_common.h"
#include "devserver/exchange.h"
#include "devserver/hub.h"
#include "devserver/message_io.h"

namespace quorvel::devserver {

namespace {

namespace ssl = asio::ssl;

// Serves HTTP with blocking calls, one detached thread per connection, while a single I/O thread
// accepts. A connection thread does the TLS handshake if there is one, then reads a request, asks
// the RequestHandler, writes the answer and repeats until one side ends it. A WebSocket upgrade
// leaves that loop and is handed to the Hub. stop() depends on shared bookkeeping under mu_: the
// open descriptors, so that it can wake the threads, and the thread count, so that it destroys the
// I/O context after the last socket is gone.
constexpr size_t kMaxConnections = 1000;
// Set on the parser of each request; a longer header makes read_header fail.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// An unwanted body up to this size is read and dropped so that the
// connection can stay open; a larger one closes it.
constexpr uint64_t kMaxDrain = 1 << 20;

// The two overloads let serve() reach the TCP socket under either kind of stream.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(TlsStream& s) {
  return s.next_layer();
}

// The peer may already be gone, in which case asking for its address fails; the error code form
// turns that into "-" instead of an exception.
std::string peerOf(tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "-";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Copies what it needs into strings, so the head stays usable after the request has been moved
// away. The target is cut at the first '?': "/x?a=1?b" gives path "/x" and query "a=1?b", and
// without a '?' the query stays empty.
template <class Req>
RequestHead headOf(const Req& req, std::optional<uint64_t> contentLength, std::string peer) {
  RequestHead head;
  head.method = std::string(req.method_string());
  std::string_view target(req.target().data(), req.target().size());
  size_t q = target.find('?');
  head.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
  auto field = [&](http::field f) {
    auto v = req[f];
    return std::string(v.data(), v.size());
  };
  head.authorization = field(http::field::authorization);
  head.contentType = field(http::field::content_type);
  head.contentLength = contentLength;
  head.peer = std::move(peer);
  return head;
}

// Closes a connection whose peer may still be sending: stop sending, read
// and drop what comes for a short while, so that the peer sees the answer
// instead of a reset.
void lingeringClose(tcp::socket& socket) {
  int fd = socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  // Bounds the wait even for a peer that never stops sending.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so a silent peer holds the thread for little more than the one
    // second.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    // Zero means the peer has closed its side. EAGAIN and EINTR are passing states and just lead
    // to another round.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

// Takes an unwanted body and drops it.
class NullCall : public Call {
 public:
  // Never fails, so readBody() can stop early just for reasons of the connection or the body
  // itself.
  Result<> write(std::string_view) override { return {}; }
  Response finish() override { return {}; }
};

// Runs from start() to stop(), which the destructor calls as well. The handler and the hub are
// held by reference and must outlive the transport, as connection threads use them until stop()
// has waited for them.
class BeastTransport : public Transport {
 public:
  BeastTransport(RequestHandler& handler, Hub& hub) : handler_(handler), hub_(hub) {}
  ~BeastTransport() override { stop(); }

  Result<> start(const TransportOptions& o);
  uint16_t port() const override { return port_; }
  void stop() override;

 private:
  void accept();
  void runConnection(std::unique_ptr<tcp::socket> owned);
  template <class Stream>
  void serve(Stream& stream, int fd);

  bool registerConnection(int fd);
  void unregisterConnection(int fd);

  RequestHandler& handler_;
  Hub& hub_;
  std::optional<ssl::context> tls_;
  // Held by pointer so that stop() can destroy it at a chosen moment, before the other members go.
  std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor_;
  std::thread ioThread_;
  uint16_t port_ = 0;

  std::mutex stopMu_;  // serialises stop()
  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_: the sockets of running HTTP connection threads (so that
  // stop() can shut them down) and whether the transport is stopping.
  std::set<int> connections_;
  size_t threads_ = 0;  // connection threads still running
  bool stopping_ = false;
  bool stopped_ = false;
};

Result<> BeastTransport::start(const TransportOptions& o) {
  beast::error_code ec;
  // Naming either file turns TLS on, so giving just one of them fails at start instead of serving
  // plain HTTP.
  if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty()) {
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_->use_certificate_chain_file(o.tlsCertFile, ec);
    if (ec) return fail(errorf("load TLS certificate {}: {}", o.tlsCertFile, ec.message()));
    tls_->use_private_key_file(o.tlsKeyFile, ssl::context::pem, ec);
    if (ec) return fail(errorf("load TLS key {}: {}", o.tlsKeyFile, ec.message()));
  }
  tcp::resolver resolver(*ioc_);
  auto endpoints = resolver.resolve(o.host, std::to_string(o.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    return fail(errorf("resolve {}: {}", o.host, ec ? ec.message() : "no address"));
  }
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.emplace(*ioc_);
  acceptor_->open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
  // message below.
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        errorf("listen on {}:{}: {}", endpoint.address().to_string(), o.port, ec.message()));
  }
  // Read back from the socket, because with port 0 the system chooses the number.
  port_ = acceptor_->local_endpoint().port();
  // Must come before the I/O thread starts: run() returns at once when the context has no pending
  // work.
  accept();
  ioThread_ = std::thread([this] { ioc_->run(); });
  return {};
}

void BeastTransport::accept() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Stops the chain of accepts when stop() has closed the acceptor. Other errors concern one
    // connection and accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (!ec) {
      int fd = socket.native_handle();
      // When registration is refused, the socket is closed by its destructor as the handler
      // returns.
      if (registerConnection(fd)) {
        // The socket travels on the heap so that nothing of it outlives the
        // thread's own scope (the I/O context must outlive every socket).
        auto owned = std::make_unique<tcp::socket>(std::move(socket));
        std::thread([this, owned = std::move(owned)]() mutable {
          runConnection(std::move(owned));
          std::lock_guard lock(mu_);
          // Counted down after runConnection() has returned, so at zero no connection thread holds
          // a socket. Notifying under the lock keeps stop() from going on to destroy idle_ during
          // the call.
          if (--threads_ == 0) idle_.notify_all();
        }).detach();
      }
    }
    accept();
  });
}

bool BeastTransport::registerConnection(int fd) {
  std::lock_guard lock(mu_);
  // Checked under the same lock in which stop() sets stopping_ and shuts the descriptors down, so
  // a connection is either refused here or woken there.
  if (stopping_ || connections_.size() >= kMaxConnections) return false;
  connections_.insert(fd);
  ++threads_;
  return true;
}

void BeastTransport::unregisterConnection(int fd) {
  std::lock_guard lock(mu_);
  connections_.erase(fd);
}

void BeastTransport::runConnection(std::unique_ptr<tcp::socket> owned) {
  tcp::socket socket(std::move(*owned));
  owned.reset();
  // Taken before the socket moves into the TLS stream; the descriptor number stays the same.
  const int fd = socket.native_handle();
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (tls_) {
    TlsStream stream(std::move(socket), *tls_);
    // Blocks this connection's own thread, so a slow client does not hold up the accepting.
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      unregisterConnection(fd);
      return;
    }
    serve(stream, fd);
  } else {
    serve(socket, fd);
  }
}

template <class Stream>
void BeastTransport::serve(Stream& stream, int fd) {
  // Lives across requests, because a read may already have taken in bytes of the next one. The
  // parser is new for each request.
  beast::flat_buffer buffer;
  // Reads take what room the buffer has: without it, a few hundred bytes
  // each.
  buffer.reserve(kReadBuffer);
  const std::string peer = peerOf(lowest(stream));
  bool lingering = false;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the handlers set their own limits
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      // Tells a malformed request, which gets a 400, from a socket failure or a peer that simply
      // closed, where there is nobody to answer.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Response bad = handler_.errorResponse(httpError(400, "malformed request"));
        writeResponse(stream, bad, 11, false, handler_);
      }
      break;
    }
    // Starts after the header is in, so the idle time between two requests on a kept connection is
    // not logged as work.
    const auto started = std::chrono::steady_clock::now();
    auto& req = parser.get();
    std::optional<uint64_t> length;
    if (parser.content_length()) length = *parser.content_length();
    RequestHead head = headOf(req, length, peer);
    auto elapsed = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
          .count();
    };

    if (beast::websocket::is_upgrade(req)) {
      auto admitted = handler_.beginWebSocket(head);
      if (!admitted) {
        writeResponse(stream, admitted.error(), req.version(), false, handler_);
        handler_.logRequest(head, admitted.error().status, elapsed());
        break;
      }
      handler_.logRequest(head, 101, elapsed());
      // Moves the header out of req, so what still reads req must come before this.
      UpgradeRequest upgrade(std::move(req.base()));
      // Unregistered before the stream is handed over; from here on stop() reaches the connection
      // through hub_.closeAll() and no longer through connections_.
      unregisterConnection(fd);
      startWebSocket(std::move(stream), std::move(upgrade), std::move(*admitted), hub_);
      return;
    }

    auto begin = handler_.begin(head);
    Response response;
    // The handler answered from the head alone, without taking the body; otherwise begin.call
    // receives it.
    if (begin.answer) {
      response = std::move(*begin.answer);
      if (!parser.is_done()) {
        // The body is not wanted. A small one is read and dropped to keep
        // the connection; a large or announced-with-Expect one is not.
        bool expects = beast::iequals(req[http::field::expect], "100-continue");
        // A body without a stated length counts as one byte over the limit and is not drained. An
        // announced 1048576 bytes is still read, 1048577 is not.
        uint64_t announced = parser.content_length().value_or(kMaxDrain + 1);
        bool drained = false;
        if (!expects && announced <= kMaxDrain) {
          NullCall sink;
          Error ignored("");
          drained = readBody(stream, buffer, parser, sink, ignored);
        }
        // Unread body bytes would be taken for the start of the next request, so the connection
        // cannot be kept.
        if (!drained) response.close = true;
      }
    } else {
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        // The client holds its body back until this interim answer, which is sent after the
        // handler has accepted the head.
        http::response<http::empty_body> cont{http::status::continue_, req.version()};
        http::write(stream, cont, ec);
        if (ec) break;
      }
      Error callError("");
      if (readBody(stream, buffer, parser, *begin.call, callError)) {
        response = begin.call->finish();
      } else if (!callError.message().empty()) {
        response = handler_.errorResponse(callError);
        response.close = true;
      } else {
        break;  // the connection failed while reading the body
      }
    }
    // Destroys the call before the answer is written, so the response must not refer to anything
    // the call owns.
    begin.call.reset();
    const bool keepAlive = req.keep_alive() && !response.close;
    const int status = response.status;
    const bool written = writeResponse(stream, response, req.version(), keepAlive, handler_);
    handler_.logRequest(head, status, elapsed());
    if (!written) break;
    if (!keepAlive) {
      lingering = true;
      break;
    }
  }
  // Comes before lingeringClose(), so stop() does not cut that wait short; it still waits for it
  // through threads_.
  unregisterConnection(fd);
  if (lingering) lingeringClose(lowest(stream));
}

// The order matters: refuse new connections, wake the threads, close the acceptor and the
// channels, wait for the threads, and then take down the I/O thread and its context. A second call
// finds stopped_ set and returns.
void BeastTransport::stop() {
  std::lock_guard serial(stopMu_);
  {
    std::unique_lock lock(mu_);
    if (stopped_ || !ioc_) return;
    stopping_ = true;
    // Wakes every connection thread out of its blocking read or write.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_) {
    // Posted so that the acceptor is closed on the I/O thread, which is the one using it.
    asio::post(*ioc_, [this] {
      beast::error_code ec;
      acceptor_->close(ec);
    });
  }
  hub_.closeAll();
  {
    std::unique_lock lock(mu_);
    // The threads take mu_ to unregister and to count down, so the wait must release it.
    idle_.wait(lock, [this] { return threads_ == 0; });
  }
  ioc_->stop();
  if (ioThread_.joinable()) ioThread_.join();
  // The acceptor belongs to the context and has to be destroyed before it.
  acceptor_.reset();
  // Destroys the channels' pending operations, and with them the channels.
  ioc_.reset();
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Start(const TransportOptions& options,
                                                    RequestHandler& handler, Hub& hub) {
  auto transport = std::make_unique<BeastTransport>(handler, hub);
  // On failure the transport is destroyed here and its destructor runs stop(), which therefore has
  // to cope with a missing acceptor and an I/O thread that was never started.
  QV_TRY(transport->start(options));
  return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace quorvel::devserver
