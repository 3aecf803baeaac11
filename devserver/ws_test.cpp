// The notification channel with a small WebSocket client: notifications of a
// user's changes reach each of that user's channels and no one else's.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/crypto.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Nothing runs this client's io_context in the background: the calls in connect() and write()
// block on their own, and read() drives the loop itself. A message that the server sends earlier
// waits in the socket until the next read().
class WsClient {
 public:
  // Opens the channel; the handshake's HTTP status (101 when open).
  int connect(uint16_t port, const std::string& token, const std::string& path = "/api/sync/ws") {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // The decorator edits the upgrade request just before it is sent. An empty token leaves the
    // Authorization header out altogether, which is how a test connects without credentials.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type response;
    beast::error_code ec;
    // A refused upgrade sets ec but still fills response, so ec is left unread and the caller gets
    // the status, such as 401 or 503.
    ws_.handshake(response, "127.0.0.1", path, ec);
    return response.result_int();
  }

  // The next message, or none when the channel closed or stayed silent.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5000ms) {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    // The handler refers to locals of read(), so read() must not return before it has run.
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A context that ran out of work stays stopped, and without a restart the second read() on a
    // client would return at once with nothing done.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      // After silence the read is still pending. Cancelling makes it complete with an error, and
      // the second run delivers that to the handler while buffer, done and ec still exist.
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  void write(const std::string& text) { ws_.write(asio::buffer(text)); }

 private:
  // Declared before ws_, which is built from it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

// No message gives a null value. Indexing that yields null members, so an expectation on a field
// fails instead of throwing.
json readJson(WsClient& c) {
  auto text = c.read();
  if (!text) return json();
  return json::parse(*text, nullptr, false);
}

TEST_F(ServerTest, ChangesReachEveryChannelOfTheUserAndNoOther) {
  std::string docs = folder("docs");
  WsClient alice1, alice2, bob;
  ASSERT_EQ(alice1.connect(server->port(), token), 101);
  ASSERT_EQ(alice2.connect(server->port(), token), 101);
  ASSERT_EQ(bob.connect(server->port(), server->issueToken("bob@example.com").value()), 101);

  // Session::start() adds a channel to the hub before it accepts the handshake, so a client that
  // has seen 101 is already registered and can't miss this upload.
  json file = upload(docs, "/a.txt", "alpha");
  for (WsClient* c : {&alice1, &alice2}) {
    json msg = readJson(*c);
    ASSERT_EQ(msg["type"], "file_changed") << msg.dump();
    json ev = msg["event"];
    EXPECT_EQ(ev["action"], "create");
    EXPECT_EQ(ev["folder_id"], docs);
    EXPECT_EQ(ev["path"], "/a.txt");
    EXPECT_EQ(ev["hash"], sha256Hex("alpha"));
    EXPECT_EQ(ev["version"], 1);
    EXPECT_EQ(ev["file_id"], file["id"]);
    EXPECT_EQ(ev["user_id"], file["owner_id"]);
    EXPECT_FALSE(ev["id"].get<std::string>().empty());
    EXPECT_FALSE(ev["timestamp"].get<std::string>().empty());
  }
  // Bob's first message is the answer to his ping: nothing of Alice's came
  // before it.
  bob.write(R"({"type":"ping"})");
  // Pongs and notifications leave through the same queue of the session in order, so a
  // notification queued earlier would be read here in place of the pong.
  EXPECT_EQ(readJson(bob), json({{"type", "pong"}}));

  upload(docs, "/a.txt", "alpha 2");
  json update = readJson(alice1);
  EXPECT_EQ(update["event"]["action"], "update");
  EXPECT_EQ(update["event"]["version"], 2);
  http->post("/api/sync/delete", json{{"folder_id", docs}, {"path", "/a.txt"}});
  json removed = readJson(alice1);
  EXPECT_EQ(removed["event"]["action"], "delete");
  EXPECT_EQ(removed["event"]["path"], "/a.txt");
}

TEST_F(ServerTest, PingIsAnsweredAndOtherMessagesIgnored) {
  WsClient c;
  ASSERT_EQ(c.connect(server->port(), token), 101);
  // The first two messages get no reply. An answer to either would arrive ahead of the pong and
  // fail the comparison.
  c.write("not json");
  c.write(R"({"type":"hello"})");
  c.write(R"({"type":"ping"})");
  EXPECT_EQ(readJson(c), json({{"type", "pong"}}));
}

TEST_F(ServerTest, HostileModeAnnouncesItsLiesAndFloods) {
  WsClient c;
  ASSERT_EQ(c.connect(server->port(), token), 101);
  // The length is given because a string built from the pointer alone would end at the NUL and
  // hold just "/a".
  const std::string nul("/a\0b", 4);
  server->faults().listHostile({{"/../x", sha256Hex("x"), 1}, {nul, sha256Hex("y"), 1}}, {});
  server->faults().announceHostile("delete");
  for (const std::string& path : {std::string("/../x"), nul}) {
    json ev = readJson(c)["event"];
    EXPECT_EQ(ev["path"], path);
    EXPECT_EQ(ev["action"], "delete");
    EXPECT_EQ(ev["folder_id"], "");
  }
  server->faults().floodNotifications("[[[]]]", 3000);
  // 3000 messages stay below the session's limit of 10000, so the channel survives even if all of
  // them queue up before the first read.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(c.read(), "[[[]]]") << i;
}

TEST_F(ServerTest, AFloodPastTheQueueDropsOnlyTheSlowChannel) {
  // A client that reads nothing: the writes stall, the queue fills and the
  // channel is dropped while a write is still in progress (which once freed
  // the message under that write).
  WsClient slow;
  ASSERT_EQ(slow.connect(server->port(), token), 101);
  // For the channel to stay within its limit of 10000 queued messages, about 2000 of these
  // 4096-byte ones, some 8 MB, would have to be written to a client that never reads.
  server->faults().floodNotifications(std::string(4096, 'f'), 12000);
  WsClient fresh;
  ASSERT_EQ(fresh.connect(server->port(), token), 101);
  // All sessions share one I/O thread, so this pong also shows that the stalled channel does not
  // hold up the others.
  fresh.write(R"({"type":"ping"})");
  EXPECT_EQ(readJson(fresh), json({{"type", "pong"}}));
  EXPECT_EQ(http->get("/api/folders").status, 200);
}

TEST_F(ServerTest, HandshakeNeedsAValidToken) {
  WsClient none, wrong, elsewhere;
  EXPECT_EQ(none.connect(server->port(), ""), 401);
  EXPECT_EQ(wrong.connect(server->port(), "nope"), 401);
  // The token is valid here, so the 404 comes from the path alone.
  EXPECT_EQ(elsewhere.connect(server->port(), token, "/api/sync/other"), 404);
}

TEST_F(ServerTest, ChannelsCanBeRefusedAndDropped) {
  server->faults().refuseWebSockets(true);
  WsClient refused;
  EXPECT_EQ(refused.connect(server->port(), token), 503);
  server->faults().refuseWebSockets(false);

  WsClient open;
  ASSERT_EQ(open.connect(server->port(), token), 101);
  // Closing from the server's side makes the client's read end in an error, which read() reports
  // as no value.
  server->faults().closeAllWebSockets();
  EXPECT_EQ(open.read(), std::nullopt);

  WsClient again;
  EXPECT_EQ(again.connect(server->port(), token), 101);
  // A pong proves more than the 101 does: the new session also reads and writes.
  again.write(R"({"type":"ping"})");
  EXPECT_EQ(readJson(again), json({{"type", "pong"}}));
}

TEST_F(ServerTest, StoppingTheServerEndsOpenChannels) {
  WsClient open;
  ASSERT_EQ(open.connect(server->port(), token), 101);
  server->stop();
  EXPECT_EQ(open.read(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::devserver::testing
