// The only translation unit of the client that includes Boost.Beast: it is
// slow to compile, so everything else talks to WSConnection.
#include <utility>  // before Boost: some asio headers miss it

#include "synccore/remote/ws_connection.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "synccore/remote/trust.h"
#include "synccore/remote/ws_endpoint.h"

namespace quorvel {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Parses the text only and looks up no name, so true means host is an address literal. dialSteps()
// uses it to leave SNI out for such hosts.
bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

Error closedError() {
  return Error("websocket connection closed");
}

}  // namespace

// Hides whether the stream is plain or TLS, so that the header needs no Boost type. The destructor
// is virtual because WSConnection deletes a StreamImpl through this base.
struct WSConnection::Impl {
  virtual ~Impl() = default;
  virtual Result<> dial() = 0;
  virtual Result<std::string> read() = 0;
  virtual void abort() = 0;
  virtual void close() = 0;
};

namespace {

// ioc_ has one runner at a time: the caller's thread inside dial(), then ioThread_ once the dial
// has succeeded. Work on the stream from other threads is therefore posted to ioc_, and the stream
// itself needs no lock.
template <bool kTls>
class StreamImpl final : public WSConnection::Impl {
  using NextLayer =
      std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Promise = std::promise<Result<std::string>>;

 public:
  // Members are built in declaration order: makeTlsContext() reads settings_, and makeStream()
  // dereferences the finished tlsContext_.
  StreamImpl(WSDialSettings settings, WSEndpoint ep)
      : settings_(std::move(settings)),
        ep_(std::move(ep)),
        tlsContext_(makeTlsContext()),
        resolver_(ioc_),
        ws_(makeStream()),
        pingTimer_(ioc_) {}

  ~StreamImpl() override { close(); }

  Result<> dial() override {
    // The constructor cannot return a Result, so a failure to add the anchors waits here and ends
    // the dial before any network use.
    if (trustError_) return fail(Error::wrap(fmt::format("dial {}", settings_.url), *trustError_));
    std::exception_ptr failure;
    bool timedOut = false;
    net::steady_timer deadline(ioc_, settings_.handshakeTimeout);
    // Cancelling the lookup and closing the socket makes whichever step dialSteps() is waiting on
    // fail, which ends the coroutine. An ec here means that the dial ended first and cancelled the
    // timer.
    deadline.async_wait([&](beast::error_code ec) {
      if (ec) return;
      timedOut = true;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).close();
    });
    bool finished = false;
    net::co_spawn(ioc_, dialSteps(), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      deadline.cancel();
    });
    // Run only until the dial ends: the stream's own timers may stay pending
    // after a failed handshake and must not hold the caller.
    while (!finished && ioc_.run_one() > 0) {
    }
    // A context that ran out of work counts as stopped, and run() on ioThread_ would return at
    // once without this.
    ioc_.restart();

    // An abort and a time-out also show up in failure, as a cancelled or closed operation, so the
    // real cause has to be checked before it.
    if (aborted_) return fail(Error("websocket dial aborted", Errc::stopped));
    if (timedOut) {
      return fail(
          Error(fmt::format("dial {}: handshake timed out", settings_.url), Errc::timed_out));
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        // The server answered, but not with a protocol switch. A 503 gives "bad handshake (503)"
        // without an error code; a 401 carries Errc::unauthorized.
        if (e.code() == websocket::error::upgrade_declined) {
          // 401: the server does not take the token, which no retry mends.
          return fail(Error(
              fmt::format("dial {}: bad handshake ({})", settings_.url, handshakeStatus_),
              handshakeStatus_ == 401 ? make_error_code(Errc::unauthorized) : std::error_code()));
        }
        if (auto refused = certificateRefusal(e.code())) return fail(*std::move(refused));
        return fail(errorf("dial {}: {}", settings_.url, e.code().message()));
      } catch (const std::exception& e) {
        return fail(errorf("dial {}: {}", settings_.url, e.what()));
      }
    }

    // Keeps run() from returning when nothing is pending; a read posted after that would never be
    // started.
    work_.emplace(net::make_work_guard(ioc_));
    net::co_spawn(ioc_, pingLoop(), net::detached);
    ioThread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Result<std::string> read() override {
    auto promise = std::make_shared<Promise>();
    auto future = promise->get_future();
    {
      // close() sets stopped_ and looks at pendingRead_ under the same lock. Either this call sees
      // stopped_, or close() finds the promise and answers it, so close() leaves no reader
      // blocked.
      std::lock_guard lock(readMu_);
      if (stopped_) return fail(closedError());
      pendingRead_ = promise;
    }
    // Starts the read on the network thread, where the ping and the close handshake also use the
    // stream.
    net::post(ioc_, [this, promise] {
      ws_.async_read(buffer_, [this, promise](beast::error_code ec, size_t) {
        if (ec) {
          finishRead(promise, fail(Error(fmt::format("websocket read: {}", ec.message()))));
          return;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so without this the next message would come back with
        // this one in front of it.
        buffer_.consume(buffer_.size());
        finishRead(promise, std::move(text));
      });
    });
    return future.get();
  }

  void abort() override {
    // Set at once and never cleared: a dial in progress reports the abort, and a later one fails
    // too. The posted part runs on whichever thread is running ioc_, and closing the socket there
    // fails the pending operation.
    aborted_ = true;
    net::post(ioc_, [this] {
      closing_ = true;
      resolver_.cancel();
      pingTimer_.cancel();
      beast::get_lowest_layer(ws_).close();
    });
  }

  void close() override {
    // A second caller waits here until the first has finished, so a return from close() means that
    // the network thread has been joined. The destructor relies on this as well.
    std::call_once(closeOnce_, [this] {
      // The thread exists only after a successful dial. Without it nobody would run the posted
      // work, and the wait below would only time out.
      if (ioThread_.joinable()) {
        // Shared with the handlers because the wait below may give up before they have run.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        net::post(ioc_, [this, done] {
          closing_ = true;
          pingTimer_.cancel();
          if (!ws_.is_open()) {
            beast::get_lowest_layer(ws_).close();
            done->set_value();
            return;
          }
          ws_.async_close(websocket::close_code::normal, [this, done](beast::error_code) {
            beast::get_lowest_layer(ws_).close();
            done->set_value();
          });
        });
        // The stream applies handshakeTimeout to its closing handshake too, so the extra second
        // normally lets it give up first. With 5 s, a silent peer holds close() for at most about
        // 6 s here.
        finished.wait_for(settings_.handshakeTimeout + std::chrono::seconds(1));
        work_.reset();
        // Makes run() return even with handlers still pending, so it must come before the join.
        ioc_.stop();
        ioThread_.join();
      }
      // With the thread gone, no handler can complete a read any more. One that was registered but
      // not finished gets its answer here.
      std::lock_guard lock(readMu_);
      stopped_ = true;
      if (pendingRead_) {
        pendingRead_->set_value(fail(closedError()));
        pendingRead_.reset();
      }
    });
  }

 private:
  std::unique_ptr<ssl::context> makeTlsContext() {
    if constexpr (!kTls) return nullptr;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    // With SSL_CERT_FILE set, OpenSSL's defaults read that file in place of
    // the system bundle, which stays trusted here. A bundle that cannot be
    // read leaves the system's certificate directory, which the defaults
    // search as well.
    if (std::getenv("SSL_CERT_FILE") != nullptr &&
        SSL_CTX_load_verify_locations(ctx->native_handle(), X509_get_default_cert_file(),
                                      nullptr) != 1) {
      // The failure is tolerated, so its entries must not stay in this thread's OpenSSL error
      // queue, where a later call could take them for its own.
      ERR_clear_error();
    }
    if (settings_.trust) {
      if (auto added = settings_.trust->addTo(ctx->native_handle()); !added) {
        trustError_ = std::move(added).error();
      }
    }
    return ctx;
  }

  // A handshake that failed on the server's certificate, said as the REST
  // client says it (what OpenSSL found wrong, and where to make it trusted
  // when it lacks a trusted authority); nothing for other failures.
  std::optional<Error> certificateRefusal(const boost::system::error_code& code) {
    if constexpr (kTls) {
      // The reason is packed into the OpenSSL error code together with the library, and the
      // category check comes first because the same number means something else in another
      // category.
      if (code.category() != net::error::get_ssl_category() ||
          ERR_GET_REASON(static_cast<unsigned long>(code.value())) !=
              SSL_R_CERTIFICATE_VERIFY_FAILED) {
        return std::nullopt;
      }
      const long result = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (!::quorvel::http::lacksTrustedAuthority(result)) {
        // The host name check refuses with no result of its own.
        if (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED) {
          return errorf(
              "dial {}: SSL: no alternative certificate subject name matches target "
              "host name '{}'",
              settings_.url, ep_.host);
        }
        return errorf("dial {}: SSL certificate problem: {}", settings_.url,
                      X509_verify_cert_error_string(result));
      }
      return errorf("dial {}: SSL certificate problem: {}; {}", settings_.url,
                    X509_verify_cert_error_string(result),
                    ::quorvel::http::kUntrustedCertificateHint);
    } else {
      return std::nullopt;
    }
  }

  websocket::stream<NextLayer> makeStream() {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(ioc_, *tlsContext_);
    } else {
      return websocket::stream<NextLayer>(ioc_);
    }
  }

  net::awaitable<void> dialSteps() {
    // With a proxy, only the proxy's name is looked up here; the endpoint's name goes to the proxy
    // in the CONNECT request.
    const auto proxy = proxyFor(ep_);
    auto& socket = beast::get_lowest_layer(ws_);
    auto results = co_await resolver_.async_resolve(
        proxy ? proxy->host : ep_.host, proxy ? proxy->port : ep_.port, net::use_awaitable);
    co_await socket.async_connect(results, net::use_awaitable);
    // The tunnel has to stand before TLS starts, so that the handshake and the certificate check
    // reach the endpoint and not the proxy. Plain ws goes through CONNECT as well.
    if (proxy) co_await tunnel(*proxy);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      // SNI carries host names, not address literals, and must be set before the handshake sends
      // it.
      if (!isIpAddress(ep_.host)) SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(ep_.host));
      co_await tls.async_handshake(ssl::stream_base::client, net::use_awaitable);
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings_.handshakeTimeout;
    // A quiet connection is not dropped by the stream, and its own keep-alive pings are off
    // because pingLoop() sends text messages instead.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Runs on the upgrade request. The token is copied into the decorator, and an empty one sends
    // no Authorization header.
    ws_.set_option(websocket::stream_base::decorator([token = settings_.token](auto& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    ws_.read_message_max(kMaxWSMessageBytes);
    websocket::response_type response;
    try {
      co_await ws_.async_handshake(response, ep_.authority, ep_.target, net::use_awaitable);
    } catch (const boost::system::system_error&) {
      // response dies with this coroutine, so the status is saved for dial(), which uses it only
      // when the upgrade was declined.
      handshakeStatus_ = response.result_int();
      throw;
    }
  }

  // HTTP CONNECT through the proxy; the socket then carries the tunnel.
  net::awaitable<void> tunnel(const WSProxy& proxy) {
    auto& socket = beast::get_lowest_layer(ws_);
    // ep_.host has no brackets, and an IPv6 address needs them to set off the port: "::1" with
    // "443" becomes "[::1]:443", while "example.com" becomes "example.com:443".
    const std::string target = ep_.host.find(':') != std::string::npos
                                   ? fmt::format("[{}]:{}", ep_.host, ep_.port)
                                   : fmt::format("{}:{}", ep_.host, ep_.port);
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (!proxy.basicAuth.empty()) {
      req.set(http::field::proxy_authorization, "Basic " + proxy.basicAuth);
    }
    co_await http::async_write(socket, req, net::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body to wait for
    co_await http::async_read_header(socket, buffer, parser, net::use_awaitable);
    // Anything but 200 ends the dial: the exception reaches dial() through the coroutine, which
    // returns for instance "proxy refused CONNECT: 407" as its error.
    if (parser.get().result() != http::status::ok) {
      throw std::runtime_error(fmt::format("proxy refused CONNECT: {}", parser.get().result_int()));
    }
  }

  net::awaitable<void> pingLoop() {
    // net::buffer() only refers to the text, which must outlive the asynchronous write.
    static const std::string kPing = R"({"type":"ping"})";
    for (;;) {
      // Armed again only after the previous write has ended, so two pings never overlap; the
      // stream allows one write at a time.
      pingTimer_.expires_after(settings_.pingPeriod);
      auto [ec] = co_await pingTimer_.async_wait(net::as_tuple(net::use_awaitable));
      // closing_ covers a timer that had already expired when it was cancelled and so reports no
      // error.
      if (ec || closing_) co_return;
      ws_.text(true);
      // A failed ping is left to the reader to notice.
      co_await ws_.async_write(net::buffer(kPing), net::as_tuple(net::use_awaitable));
    }
  }

  // Answers the promise only while it is the registered one. Clearing pendingRead_ under the lock
  // keeps close() from setting the same promise again, which would throw.
  void finishRead(const std::shared_ptr<Promise>& promise, Result<std::string> value) {
    std::lock_guard lock(readMu_);
    if (pendingRead_ != promise) return;
    pendingRead_.reset();
    promise->set_value(std::move(value));
  }

  const WSDialSettings settings_;
  const WSEndpoint ep_;
  // Declared first so that it outlives every object bound to it.
  net::io_context ioc_;
  // Why the trust anchors could not be added; set with tlsContext_, so
  // declared before it.
  std::optional<Error> trustError_;
  std::unique_ptr<ssl::context> tlsContext_;  // wss only
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  net::steady_timer pingTimer_;
  beast::flat_buffer buffer_;
  unsigned handshakeStatus_ = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::once_flag closeOnce_;
  std::atomic<bool> aborted_{false};
  bool closing_ = false;  // network thread only

  std::mutex readMu_;
  // Guarded by readMu_:
  std::shared_ptr<Promise> pendingRead_;
  bool stopped_ = false;
};

}  // namespace

// Leaves exactly one of impl_ and badURL_ set. The URL is parsed before settings is moved into the
// stream.
WSConnection::WSConnection(WSDialSettings settings) {
  auto ep = parseWSURL(settings.url);
  if (!ep) {
    badURL_ = std::make_unique<Error>(std::move(ep).error());
  } else if (ep->tls) {
    impl_ = std::make_unique<StreamImpl<true>>(std::move(settings), std::move(*ep));
  } else {
    impl_ = std::make_unique<StreamImpl<false>>(std::move(settings), std::move(*ep));
  }
}

// Defined here because deleting impl_ needs the complete Impl. It closes the connection through
// StreamImpl's destructor.
WSConnection::~WSConnection() = default;

Result<> WSConnection::dial() {
  // The error stays stored, so a repeated dial reports it again.
  if (!impl_) return fail(*badURL_);
  return impl_->dial();
}

Result<std::string> WSConnection::read() {
  if (!impl_) return fail(closedError());
  return impl_->read();
}

void WSConnection::abort() {
  if (impl_) impl_->abort();
}

void WSConnection::close() {
  if (impl_) impl_->close();
}

}  // namespace quorvel
