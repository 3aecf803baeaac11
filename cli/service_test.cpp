// The user service: the unit file that `quorvel service` writes and
// removes, and the daemon's readiness message on a socket standing in for
// systemd's (nothing here runs systemd or systemctl).
#include "cli/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/unique_fd.h"
#include "devserver/server.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessResult;

// What install prints after each successful outcome; only the sentence in front differs. exe
// appears here as it is, without the quoting it gets in the unit.
std::string nextSteps(std::string_view done, std::string_view exe) {
  return fmt::format(
      "{}It runs {} start --foreground\n"
      "To load it and start it now and at every login, run:\n"
      "  systemctl --user daemon-reload\n"
      "  systemctl --user enable --now quorvel\n",
      done, exe);
}

// The unit is spelled out again instead of calling serviceUnitText, so that a change to the
// template shows up as a failure. execStart has to come already quoted.
std::string unitWith(std::string_view execStart) {
  return fmt::format(
      "# The quorvel sync daemon as a systemd user service.\n"
      "# Written by 'quorvel service install'; 'quorvel service uninstall' removes it.\n"
      "[Unit]\n"
      "Description=Quorvel file sync daemon\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      execStart);
}

// The program runs in work_, apart from home_, so that a file wrongly written relative to the
// current directory can be noticed there.
class ServiceTest : public ::testing::Test {
 protected:
  // The program, run from exe, with XDG_CONFIG_HOME set to xdg (unset when
  // nullopt).
  ProcessResult run(std::vector<std::string> args, std::optional<std::string> xdg = {},
                    const std::string& exe = QUORVEL_BIN) {
    args.insert(args.begin(), {exe, "service"});
    auto env = testutil::isolatedEnv(home_.path());
    // The entry without "=" takes the variable out of the environment, so that a value set where
    // the tests run cannot leak in.
    env.push_back(xdg ? "XDG_CONFIG_HOME=" + *xdg : "XDG_CONFIG_HOME");
    return testutil::runProcess(args, {.env = env, .cwd = work_.path()});
  }
  std::string defaultUnit() const { return home_ / ".config/systemd/user/quorvel.service"; }

  testutil::TempDir home_;
  testutil::TempDir work_;
};

// The unit names the program that installed it, however its path is
// spelled: systemd reads quotes, backslashes, "%" and "$" in ExecStart.
TEST_F(ServiceTest, InstallWritesTheUnitForThisProgram) {
  // The name holds a space and each printable character that quoteUnitWord escapes or doubles; the
  // C++ literal's "\\" is a single backslash.
  const std::string dir = home_ / "my \"apps\" 100% $HOME\\bin";
  std::filesystem::create_directories(dir);
  const std::string exe = dir + "/quorvel";
  // A hard link is a full name of the file, whereas a symbolic link could be resolved to its
  // target, and the odd path would be lost. It needs the build and the temporary directory on one
  // file system.
  std::filesystem::create_hard_link(QUORVEL_BIN, exe);

  ProcessResult r = run({"install"}, std::nullopt, exe);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, nextSteps(fmt::format("Installed the user service {}\n", defaultUnit()), exe));
  // Quotes and the backslash gain a backslash, "%" and "$" are doubled, and the spaces stay
  // because the whole word is quoted.
  const std::string quoted =
      fmt::format(R"("{}/my \"apps\" 100%% $$HOME\\bin/quorvel")", home_.path());
  EXPECT_EQ(readFile(defaultUnit()).value(), unitWith(quoted + " start --foreground"));
  struct stat st;
  ASSERT_EQ(::stat(defaultUnit().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Again: nothing to change. From another copy of the program: the unit
  // follows it.
  r = run({"install"}, std::nullopt, exe);
  EXPECT_EQ(
      r.out,
      nextSteps(fmt::format("The user service {} is installed already.\n", defaultUnit()), exe));
  // Without an exe, run uses QUORVEL_BIN, whose path differs from the one in the unit, so the text
  // no longer matches and is rewritten.
  r = run({"install"});
  EXPECT_EQ(r.out,
            nextSteps(fmt::format("Updated the user service {}\n", defaultUnit()), QUORVEL_BIN));
  EXPECT_EQ(readFile(defaultUnit()).value(),
            unitWith(fmt::format("\"{}\" start --foreground", QUORVEL_BIN)));
  // Only the unit itself is in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".config/systemd/user"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(UnitWordTest, ControlCharactersAreEscaped) {
  // The expected text is a raw string: \x0a in it is four characters, not a newline.
  EXPECT_EQ(quoteUnitWord("/a\nb\tc\x7f"), R"("/a\x0ab\x09c\x7f")");
  EXPECT_EQ(quoteUnitWord("/plain/path"), R"("/plain/path")");
}

TEST_F(ServiceTest, UnitDirectoryFollowsXdgConfigHome) {
  const std::string xdg = home_ / "xdg";
  // An absolute directory that does not exist yet: install has to create the whole path below it.
  ProcessResult r = run({"install"}, xdg);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg + "/systemd/user/quorvel.service"));
  EXPECT_FALSE(std::filesystem::exists(defaultUnit()));
  r = run({"uninstall"}, xdg);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(xdg + "/systemd/user/quorvel.service"));

  // A relative XDG_CONFIG_HOME does not count, as for systemd.
  r = run({"install"}, "relative/dir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(defaultUnit()));
  EXPECT_FALSE(std::filesystem::exists(work_ / "relative"));

  // Without a home there is no unit directory: nothing is written anywhere.
  auto env = testutil::isolatedEnv("");
  env.push_back("XDG_CONFIG_HOME");
  // Started directly, since the fixture's run would supply home_ as the home.
  r = testutil::runProcess({QUORVEL_BIN, "service", "install"}, {.env = env, .cwd = work_.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error: cannot find the systemd user unit directory: set HOME (or XDG_CONFIG_HOME) "
            "to an absolute path\n");
  // Covers the relative path above as well, as both runs had work_ as their current directory.
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(ServiceTest, UninstallRemovesTheUnitOnceDisabled) {
  // Not even the unit directory exists yet, so the search for links finds nothing and the unlink
  // reports a missing file, which is no error.
  ProcessResult r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("No user service installed ({} does not exist).\n", defaultUnit()));

  ASSERT_EQ(run({"install"}).exitCode, 0);
  // Enabled: `systemctl --user enable` linked it into default.target.wants.
  const std::string wants = home_ / ".config/systemd/user/default.target.wants";
  std::filesystem::create_directories(wants);
  std::filesystem::create_symlink(defaultUnit(), wants + "/quorvel.service");
  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("Error: the user service is enabled ({}/quorvel.service); run "
                               "'systemctl --user disable --now quorvel' first\n",
                               wants));
  // The refusal must leave the unit, which systemctl needs to disable the service.
  EXPECT_TRUE(std::filesystem::exists(defaultUnit()));

  // Only the link goes; the empty default.target.wants stays and must not count as enabled by
  // itself.
  std::filesystem::remove(wants + "/quorvel.service");
  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Removed the user service {}\n"
                               "To unload it, run:\n"
                               "  systemctl --user daemon-reload\n",
                               defaultUnit()));
  EXPECT_FALSE(std::filesystem::exists(defaultUnit()));
}

// A datagram socket where systemd would listen for the service's state.
class NotifySocket {
 public:
  // Binds at once, so messages queue here even before receive is called. A failure is only
  // recorded, and tests must check bound() first, or they would wait out their full limits for a
  // message.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    // Datagrams keep their boundaries, so one recv gives one message. Close-on-exec keeps the
    // daemon from inheriting this end.
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte stays zero as the terminator. A longer path would be cut, and the socket would
    // then not be found under path().
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message; none when nothing arrives within limit (a guard
  // against a hang, not a measure of speed).
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{.fd = fd_.get(), .events = POLLIN};
    // Zero means the time ran out and -1 an error; both give no message. A limit of 0 ms only
    // looks at what has already arrived.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

class ServiceDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first, because the config needs its address and a token that it issued.
    server_ = devserver::Server::Start({}).value();
    const std::string token = server_->issueToken("service@example.com").value();
    home_.write(".quorvel/config.json",
                fmt::format(R"({{"server_url":"{}","token":"{}"}})", server_->url(), token));
  }
  std::unique_ptr<testutil::Process> startForeground() {
    auto env = testutil::isolatedEnv(home_.path());
    // sd_notify takes the socket's path from this variable, so the daemon's messages arrive at
    // socket_.
    env.push_back("NOTIFY_SOCKET=" + socket_.path());
    return std::make_unique<testutil::Process>(
        std::vector<std::string>{QUORVEL_BIN, "start", "--foreground"},
        testutil::ProcessOptions{.env = env, .cwd = home_.path()});
  }

  testutil::TempDir home_;
  testutil::TempDir sockets_;
  // Built from sockets_, which must therefore be declared before it; members are initialised in
  // the order of declaration.
  NotifySocket socket_{sockets_ / "notify"};
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(ServiceDaemonTest, DaemonSaysReadyOnceItsEngineStartedAndStoppingAtShutdown) {
  ASSERT_TRUE(socket_.bound());
  auto daemon = startForeground();
  EXPECT_EQ(socket_.receive(60s), "READY=1") << daemon->err();
  // The signal waits for this line, so that it meets a daemon that is running, not one still
  // starting.
  ASSERT_TRUE(daemon->waitForOutput("Quorvel sync started. Press Ctrl+C to stop.\n", 60s));
  daemon->signal(SIGTERM);
  EXPECT_EQ(socket_.receive(60s), "STOPPING=1") << daemon->err();
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
  // The process has ended, so anything it sent is already queued and no waiting is needed.
  EXPECT_EQ(socket_.receive(0ms), std::nullopt);  // said once
}

TEST_F(ServiceDaemonTest, DaemonThatCannotStartNeverSaysReady) {
  ASSERT_TRUE(socket_.bound());
  // Quorvel in the home directory is the default sync directory, so a plain file of that name
  // makes the engine's start fail.
  home_.write("Quorvel", "a file where the sync directory belongs");
  auto daemon = startForeground();
  // Waiting for the exit first makes the last check conclusive: a ready message sent at any time
  // before would be in the queue by then.
  EXPECT_EQ(daemon->wait(60s), 1);
  EXPECT_NE(daemon->err().find("Error: sync engine start failed: "), std::string::npos)
      << daemon->err();
  EXPECT_EQ(socket_.receive(0ms), std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
