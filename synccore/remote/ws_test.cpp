#include "synccore/remote/ws.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "synccore/log/logger.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(WSURLTest, DerivedFromServerURL) {
  struct Case {
    const char* server;
    const char* ws;
  };
  const Case cases[] = {
      {"http://localhost:8080", "ws://localhost:8080/api/sync/ws"},
      {"https://sync.example.com///", "wss://sync.example.com/api/sync/ws"},
      {"https://h/base/", "wss://h/base/api/sync/ws"},
      {"ftp://h", "ftp://h/api/sync/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(wsURLFor(c.server), c.ws) << c.server;
}

// Each entry of /proc/self/task is one live thread, and directory_iterator leaves out the dot
// entries, so the distance is the thread count, the caller included.
int threadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// The server's own session threads end a moment after a channel closes, so
// the count is given a little while to come back; a leaked client thread
// would stay for good.
int threadCountSettledAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int n = threadCount();
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    n = threadCount();
  }
  return n;
}

// Collects delivered messages for the test thread.
class Inbox {
 public:
  // The handler keeps a pointer to this Inbox, so the Inbox has to outlive the client; the tests
  // declare it first, which destroys it last.
  WSClient::Handler handler() {
    return [this](const WSMessage& m) {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
      cv_.notify_all();
    };
  }
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so messages that came in before the call
    // count too. False means the time ran out.
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<WSMessage> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WSMessage> messages_;
};

class WSClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a fault such as refuseWebSockets(true) ends
  // with its own server.
  void SetUp() override {
    server_ = devserver::Server::Start({}).value();
    token_ = server_->issueToken("ws@example.com").value();
  }

  WSOptions fastOptions(int attempts = 50) {
    WSOptions o;
    o.reconnectDelays = {10ms, 20ms};
    o.maxReconnectAttempts = attempts;
    o.handshakeTimeout = 5s;
    return o;
  }

  std::unique_ptr<devserver::Server> server_;
  std::string token_;
};

TEST_F(WSClientTest, DeliversTextAndBinaryAndDropsNonEnvelopes) {
  Inbox inbox;
  WSClient client(server_->url() + "/", token_, fastOptions());
  client.OnMessage(inbox.handler());
  ASSERT_TRUE(client.Connect());
  server_->faults().broadcastRaw("not json", false);
  server_->faults().broadcastRaw(R"({"type":"file_changed","event":{"path":"/a"}})", true);
  server_->faults().broadcastRaw(R"(["an","array"])", false);
  server_->faults().broadcastRaw(R"({"type":"pong"})", false);
  // The pong goes out last, after both frames that must be dropped. One of those wrongly let
  // through would take one of the first two places and fail the checks below.
  ASSERT_TRUE(inbox.waitForCount(2));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "file_changed");
  EXPECT_EQ(got[0].Event["path"], "/a");
  EXPECT_EQ(got[1].Type, "pong");
  client.Close();
}

// A refused token is told once, however often the reconnects are refused
// too; a handshake refused for another reason is no refused login.
TEST_F(WSClientTest, RefusedTokenFailsTheDialAndIsToldOnce) {
  log::Capture logs;
  WSClient client(server_->url(), "wrong-token", fastOptions(3));
  std::atomic<int> refusals = 0;
  client.OnRefused([&](const Error& err) {
    EXPECT_TRUE(err.is(Errc::unauthorized));
    ++refusals;
  });
  auto r = client.Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::unauthorized));
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
  client.ReconnectInBackground();
  ASSERT_TRUE(
      logs.waitFor("WebSocket reconnect gave up after 3 attempts; trying again in 600s", 5s));
  EXPECT_EQ(refusals, 1);
  ASSERT_TRUE(client.refusal());
  EXPECT_TRUE(client.refusal()->is(Errc::unauthorized));
  client.Close();

  WSClient anonymous(server_->url(), "", fastOptions());
  EXPECT_FALSE(anonymous.Connect());
  EXPECT_TRUE(anonymous.refusal());

  server_->faults().refuseWebSockets(true);
  WSClient unavailable(server_->url(), token_, fastOptions());
  unavailable.OnRefused([&](const Error&) { ++refusals; });
  r = unavailable.Connect();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(Errc::unauthorized)) << r.error().message();
  EXPECT_FALSE(unavailable.refusal());
  EXPECT_EQ(refusals, 1);
}

TEST_F(WSClientTest, ReconnectsAfterTheServerClosesChannels) {
  log::Capture logs;
  Inbox inbox;
  WSClient client(server_->url(), token_, fastOptions());
  client.OnMessage(inbox.handler());
  std::atomic<int> reconnects = 0;
  client.OnReconnect([&] { ++reconnects; });
  ASSERT_TRUE(client.Connect());
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(logs.waitFor("WebSocket reconnected", 5s));
  // The first delay is 10 ms; the line gives it in whole seconds, hence 0s.
  EXPECT_EQ(logs.count("WebSocket disconnected, reconnecting in 0s..."), 1);
  // Sent only now, since a broadcast before the reconnect would find no open channel.
  server_->faults().broadcastRaw(R"({"type":"after"})", false);
  ASSERT_TRUE(inbox.waitForCount(1));
  EXPECT_EQ(inbox.messages()[0].Type, "after");
  EXPECT_EQ(reconnects, 1);
}

TEST_F(WSClientTest, GivesUpAfterTheConfiguredAttempts) {
  log::Capture logs;
  WSClient client(server_->url(), token_, fastOptions(3));
  ASSERT_TRUE(client.Connect());
  // Refusing comes before closing; in the other order the client could reconnect in between and
  // the three failures would not come about.
  server_->faults().refuseWebSockets(true);
  server_->faults().closeAllWebSockets();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (logs.count("Reconnect failed") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // a fourth attempt would come within 20 ms
  EXPECT_EQ(logs.count("Reconnect failed"), 3);
  EXPECT_EQ(logs.count("WebSocket disconnected, reconnecting"), 3);
  EXPECT_FALSE(client.connected());
}

TEST_F(WSClientTest, StartsOverAfterAPauseOnceARoundGaveUp) {
  log::Capture logs;
  WSOptions o = fastOptions(2);
  // Leaves time to check the counts and lift the refusal before the next round starts, which would
  // add failures to the two expected.
  o.pauseAfterGivingUp = 300ms;
  WSClient client(server_->url(), token_, o);
  std::atomic<int> reconnects = 0;
  client.OnReconnect([&] { ++reconnects; });
  ASSERT_TRUE(client.Connect());
  server_->faults().refuseWebSockets(true);
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(logs.waitFor("WebSocket reconnect gave up after 2 attempts; trying again in 0s", 5s));
  EXPECT_EQ(logs.count("Reconnect failed"), 2);
  server_->faults().refuseWebSockets(false);
  ASSERT_TRUE(logs.waitFor("WebSocket reconnected", 5s));
  EXPECT_TRUE(client.connected());
  // The line is logged just before the callback runs on the reader thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reconnects == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reconnects, 1);
}

TEST_F(WSClientTest, CloseDuringReconnectSleepIsPromptAndFinal) {
  WSOptions o = fastOptions();
  // Far longer than the 2 s allowed for Close below, so the test passes only when Close cuts the
  // wait short.
  o.reconnectDelays = {30s};
  const int before = threadCount();
  auto client = std::make_unique<WSClient>(server_->url(), token_, o);
  ASSERT_TRUE(client->Connect());
  log::Capture logs;
  server_->faults().closeAllWebSockets();
  ASSERT_TRUE(logs.waitFor("WebSocket disconnected, reconnecting in 30s...", 5s));
  const auto start = std::chrono::steady_clock::now();
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->Connect());  // Close is final
  // The client object is still alive here, so its threads must have been ended by Close and not by
  // the destructor.
  EXPECT_EQ(threadCountSettledAt(before), before);
}

TEST_F(WSClientTest, CloseDuringADialIsPrompt) {
  // A listener that never answers the handshake: the kernel accepts the TCP
  // connection into its backlog and nothing more happens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname reads it back for
  // the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  WSOptions o = fastOptions();
  o.handshakeTimeout = 30s;
  WSClient client(url, token_, o);
  std::atomic<bool> dialDone = false;
  Result<> dialed;
  std::thread dialer([&] {
    dialed = client.Connect();
    dialDone = true;
  });
  // Gives the dialer time to get into the handshake. Close is final, so if it ran first, Connect
  // would fail without a dial being cut short.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(dialDone);
  const auto start = std::chrono::steady_clock::now();
  client.Close();
  // dialed is a plain object written by the other thread, so the join has to come before it is
  // read. dialDone is atomic because it is read while the dialer runs.
  dialer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(dialed);
  EXPECT_FALSE(client.connected());
  ::close(fd);
}

TEST_F(WSClientTest, HandshakeTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  WSOptions o = fastOptions();
  // The listener never answers, so this limit is what ends the dial, and the error must say so.
  o.handshakeTimeout = 200ms;
  WSClient client(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)), token_, o);
  auto r = client.Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::timed_out)) << r.error().message();
  ::close(fd);
}

// Each reconnect ends the reader thread of the connection it replaces;
// those are joined as they end, so a flaky server costs no address space.
TEST_F(WSClientTest, ReconnectsLeaveNoEndedThreadBehind) {
  const auto vmSize = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmSize:")) return std::stol(line.substr(7));  // kB
    }
    return 0L;
  };
  // Threads that contend for the allocator get malloc arenas of their own,
  // 64 MiB of address space each, kept after the thread ends: the server's
  // threads in this process too, more of them the busier the machine. With
  // no new arenas from here on, only stacks are left to grow. (A
  // sanitizer's allocator, which takes glibc's place, makes no such arenas
  // and refuses the setting.)
  const bool arenasLimited = ::mallopt(M_ARENA_MAX, 1) == 1;
  SCOPED_TRACE(arenasLimited ? "malloc arenas limited" : "not glibc's allocator");
  log::Capture logs;
  WSClient client(server_->url(), token_, fastOptions());
  ASSERT_TRUE(client.Connect());
  // The first reconnects give the reader threads what they keep once made
  // and reuse afterwards: measured after them.
  constexpr int kWarmUp = 3;
  long before = 0;
  for (int i = 1; i <= kWarmUp + 12; ++i) {
    if (i == kWarmUp + 1) before = vmSize();
    server_->faults().closeAllWebSockets();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (logs.count("WebSocket reconnected") < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(logs.count("WebSocket reconnected"), i);
  }
  // An ended thread kept unjoined holds its stack (8 MiB): twelve would
  // show as about 96 MiB.
  EXPECT_LT(vmSize() - before, 40 * 1024) << before;
  client.Close();
}

TEST_F(WSClientTest, NoThreadLeftAfterClose) {
  const int before = threadCount();
  {
    WSOptions o = fastOptions();
    o.pingPeriod = 20ms;  // pings flow while the test runs
    WSClient client(server_->url(), token_, o);
    ASSERT_TRUE(client.Connect());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(client.connected());
    client.Close();
    client.Close();  // a second Close does nothing
  }
  // The first count was taken with the server already running, so its standing threads are in
  // both.
  EXPECT_EQ(threadCountSettledAt(before), before);
}

}  // namespace
}  // namespace quorvel
