// The daemon's control socket, spoken to directly: what it refuses, whom it
// refuses, and that a socket left behind does not keep it from serving.
#include "cli/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "cli/control_socket.h"
#include "cli/daemon_fixture.h"

namespace quorvel::cli {
namespace {

// Sends text as it is and reads the one answer line.
std::string talk(const std::string& socket, const std::string& text) {
  auto fd = connectControlSocket(socket);
  if (!fd) return "connect: " + fd.error().message();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (auto sent = writeAll(fd->get(), text, deadline); !sent) return sent.error().message();
  auto line = readLine(fd->get(), 1 << 20, deadline);
  return line ? *line : line.error().message();
}

// The error of the answer that comes on fd within a generous deadline, or
// what went wrong instead.
std::string errorAnswered(int fd) {
  auto line = readLine(fd, 1 << 20, std::chrono::steady_clock::now() + 30s);
  if (!line) return "no answer: " + line.error().message();
  auto answer = json::parse(*line);
  return answer && answer->is_object() ? answer->value("error", "") : "not JSON: " + *line;
}

// Connects to socket, trying again while the daemon's queue of connections
// not taken yet is full, until deadline.
Result<UniqueFd> connectWhenTaken(const std::string& socket,
                                  std::chrono::steady_clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) {
      return fail(Error::fromErrno("connect", errno));
    }
    std::this_thread::sleep_for(10ms);
  }
}

size_t threadsOf(pid_t pid) {
  const auto tasks = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid));
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

class ControlServerTest : public DaemonFixture {
 protected:
  // The daemon's state, as it answers the status request.
  std::string state() const {
    auto answer = json::parse(talk(socketPath(), "{\"op\":\"status\"}\n"));
    if (!answer || !(*answer)["status"].is_object()) return "no answer";
    return (*answer)["status"].value("state", "");
  }
};

TEST_F(ControlServerTest, MalformedRequestsGetAnErrorAnswer) {
  logIn();
  auto daemon = startDaemon();
  // The error each request is refused with (the start of it, for the
  // parser's own words).
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"hello\n", "bad request: json: "},
      {"[\"status\"]\n", "bad request: not a JSON object"},
      {"{}\n", "bad request: no \"op\""},
      {R"({"op":7})"
       "\n",
       "bad request: json: field \"op\": json: cannot decode number into string"},
      {R"({"op":"explode"})"
       "\n",
       "bad request: unknown op \"explode\""},
      {R"({"op":"why"})"
       "\n",
       "bad request: \"why\" needs a \"path\""},
      {R"({"op":"why","path":"/../../etc/passwd"})"
       "\n",
       "path traversal detected: /../../etc/passwd"},
      {std::string(kMaxRequestBytes + 1, 'x'),
       fmt::format("bad request: line too long (more than {} bytes)", kMaxRequestBytes)},
  };
  for (const Case& c : cases) {
    const std::string label = c.request.substr(0, 40);
    auto answer = json::parse(talk(socketPath(), c.request));
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(answer->value("ok", true), false) << label;
    const std::string error = answer->value("error", "");
    EXPECT_TRUE(c.request == "hello\n" ? error.starts_with(c.error) : error == c.error)
        << label << ": " << error;
  }
  // A client that connects and leaves, and one that sends half a line and
  // leaves, get nothing and change nothing.
  { auto idle = connectControlSocket(socketPath()); }
  {
    auto half = connectControlSocket(socketPath());
    ASSERT_TRUE(half);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(writeAll(half->get(), "{\"op\":", deadline));
    ::shutdown(half->get(), SHUT_WR);
    auto line = readLine(half->get(), 1024, deadline);
    ASSERT_FALSE(line) << *line;
    EXPECT_TRUE(line.error().is(Errc::eof)) << line.error().message();
  }

  // The daemon serves on.
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(state(), "idle");
  stopDaemon(*daemon);
}

// Clients that send no request, or send it a byte a second, hold up no
// other: commands are answered beside them at once, the connections beyond
// the bound make room and are told so, and each of the others is answered
// once its time to send has run out; none waits in a queue.
TEST_F(ControlServerTest, IdleAndSlowClientsHoldUpNoOther) {
  logIn();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; }));
  const size_t threadsBefore = threadsOf(daemon->pid());

  // Taken at once, however many (a generous deadline for all of them).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    auto fd = connectWhenTaken(socketPath(), deadline);
    ASSERT_TRUE(fd) << i << ": " << fd.error().message();
    idle.push_back(std::move(*fd));
  }
  auto slow = connectWhenTaken(socketPath(), deadline);
  ASSERT_TRUE(slow) << slow.error().message();
  std::jthread trickle([fd = slow->get()](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (const char c : std::string("{\"op\":\"status\"}\n")) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;  // the daemon closed it
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, 1s, [] { return false; })) return;
    }
  });

  // The commands are answered meanwhile, and the daemon serves no more
  // connections at once than its bound (the connections are taken in the
  // order they came, so all of the above are in once pause is answered).
  testutil::ProcessResult r = run({"pause"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LE(threadsOf(daemon->pid()), threadsBefore + kMaxConnections + 2);
  EXPECT_EQ(statusJson()["state"], "paused");
  r = run({"resume"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(statusJson()["state"], "idle");

  std::map<std::string, int> errors;
  for (const UniqueFd& fd : idle) ++errors[errorAnswered(fd.get())];
  const std::string evicted = fmt::format(
      "closed to make room: {} control connections were open and this one had sent no request",
      kMaxConnections);
  EXPECT_GT(errors[evicted], 0);
  EXPECT_GT(errors["bad request: timed out"], 0);
  EXPECT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
  EXPECT_EQ(errorAnswered(slow->get()), "bad request: timed out");

  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(state(), "idle");
  stopDaemon(*daemon);
}

TEST(CheckPeerTest, OnlyTheDaemonsOwnUser) {
  EXPECT_TRUE(checkPeer(1000, 1000));
  EXPECT_TRUE(checkPeer(0, 0));
  for (const auto& [peer, own] : {std::pair<uid_t, uid_t>{0, 1000}, {1001, 1000}, {1000, 0}}) {
    auto checked = checkPeer(peer, own);
    ASSERT_FALSE(checked) << peer << " " << own;
    EXPECT_EQ(checked.error().message(),
              fmt::format("connection from user {} refused: the daemon of user {} answers its "
                          "own user only",
                          peer, own));
  }
}

// Another user who gets through to the socket (here: root loosened the
// modes) is refused by its credentials and steers nothing.
TEST_F(ControlServerTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  logIn();
  auto daemon = startDaemon();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  ASSERT_EQ(::chmod((home_ / ".quorvel").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);

  // The child is single-threaded: raw system calls only.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
  const char request[] = "{\"op\":\"pause\"}\n";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(fd, request, sizeof request - 1) != sizeof request - 1) ::_exit(4);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer, fmt::format("{{\"ok\":false,\"error\":\"connection from user 65534 refused: "
                                "the daemon of user {} answers its own user only\"}}\n",
                                ::geteuid()));
  EXPECT_EQ(state(), "idle");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Quorvel/.quorvel/paused"));
  stopDaemon(*daemon);
}

// A socket a killed daemon left behind is replaced, also where the path is
// too long for a socket address; a daemon that ends removes its socket.
TEST_F(ControlServerTest, StaleSocketIsReplacedAndRemovedAtTheEnd) {
  const std::string longHome = home_ / std::string(100, 'h');
  std::filesystem::create_directories(longHome);
  for (const std::string& home : {home_.path(), longHome}) {
    home_.write(std::filesystem::relative(home + "/.quorvel/config.json", home_.path()).string(),
                fmt::format(R"({{"server_url":"{}","token":"{}"}})", server_->url(), token_));
    const std::string socket = home + "/.quorvel/daemon.sock";
    {
      auto stale = listenControlSocket(socket);
      ASSERT_TRUE(stale) << stale.error().message();
    }  // closed, the file stays: nobody listens
    ASSERT_TRUE(std::filesystem::is_socket(socket));
    EXPECT_EQ(talk(socket, "{}\n").substr(0, 8), "connect:");

    testutil::ProcessOptions opts{.env = testutil::isolatedEnv(home), .cwd = home};
    testutil::Process daemon({QUORVEL_BIN, "start", "-f"}, opts);
    ASSERT_TRUE(daemon.waitForOutput(kStarted, 20s)) << daemon.err();
    auto answer = json::parse(talk(socket, "{\"op\":\"status\"}\n"));
    ASSERT_TRUE(answer) << home;
    EXPECT_EQ((*answer)["status"]["state"], "idle") << home << answer->dump();
    EXPECT_EQ((*answer)["pid"], daemon.pid());
    stopDaemon(daemon);
    EXPECT_FALSE(std::filesystem::exists(socket)) << home;
  }
}

}  // namespace
}  // namespace quorvel::cli
