// The notification channel's sessions. All of them run on the transport's
// single I/O thread, so a session's state needs no lock: every access goes
// through that thread (send() and close() post to it).
#include <deque>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devserver/beast_common.h"
#include "devserver/hub.h"

namespace quorvel::devserver {

namespace {

namespace websocket = beast::websocket;

// A client that reads nothing while messages keep coming is dropped rather
// than allowed to grow the queue without end.
constexpr size_t kMaxQueuedMessages = 10000;

template <class Stream>
class Session : public Channel, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream&& stream, std::string userId, Hub& hub)
      : ws_(std::move(stream)), userId_(std::move(userId)), hub_(hub) {}

  ~Session() override { hub_.remove(this); }

  void start(UpgradeRequest&& request) {
    request_ = std::move(request);
    auto self = this->shared_from_this();
    hub_.add(userId_, self);
    asio::dispatch(ws_.get_executor(), [self] {
      self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      self->ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::server, "quorvel-devserver");
      }));
      self->ws_.read_message_max(1 << 20);
      self->ws_.async_accept(self->request_, [self](beast::error_code ec) { self->onAccept(ec); });
    });
  }

  void send(std::string text, bool binary) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text),
                                    binary] { self->enqueue(std::move(text), binary); });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return drop();
    accepted_ = true;
    read();
    pump();
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (auto reply = Hub::replyTo(text)) self->enqueue(std::move(*reply));
      self->read();
    });
  }

  void enqueue(std::string text, bool binary = false) {
    if (closed_) return;
    if (queue_.size() >= kMaxQueuedMessages) return drop();
    queue_.push_back({std::move(text), binary});
    pump();
  }

  void pump() {
    if (!accepted_ || writing_ || closed_ || queue_.empty()) return;
    writing_ = true;
    ws_.text(!queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().payload),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->drop();
                      self->queue_.pop_front();
                      self->pump();
                    });
  }

  // Ends the session as a network loss would: pending operations fail and
  // release their references, which destroys the session.
  void drop() {
    if (closed_) return;
    closed_ = true;
    // A write in progress reads from the front message until its handler
    // runs: only the messages behind it may go now.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    hub_.remove(this);
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  websocket::stream<Stream> ws_;
  const std::string userId_;
  Hub& hub_;
  UpgradeRequest request_;
  beast::flat_buffer in_;
  struct Outgoing {
    std::string payload;
    bool binary = false;
  };
  std::deque<Outgoing> queue_;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

template <class Stream>
void start(Stream&& stream, UpgradeRequest&& request, std::string userId, Hub& hub) {
  auto session = std::make_shared<Session<Stream>>(std::move(stream), std::move(userId), hub);
  session->start(std::move(request));
}

}  // namespace

void startWebSocket(tcp::socket&& socket, UpgradeRequest&& request, std::string userId, Hub& hub) {
  start(std::move(socket), std::move(request), std::move(userId), hub);
}

void startWebSocket(TlsStream&& stream, UpgradeRequest&& request, std::string userId, Hub& hub) {
  start(std::move(stream), std::move(request), std::move(userId), hub);
}

}  // namespace quorvel::devserver
