// `quorvel start -f` on a pseudo-terminal: the progress line and the log
// records share the terminal, and no record ever shares a line with the
// progress text.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "cli/daemon_fixture.h"

extern char** environ;

namespace quorvel::cli {
namespace {

// A child on the terminal side of a pseudo-terminal of 200 columns, its
// standard streams all the terminal.
class TerminalChild {
 public:
  TerminalChild(std::vector<std::string> argv, const testutil::ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : options.env) {
      const std::string name = change.substr(0, change.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    // Everything the child needs is made before the fork: the child of a
    // process with threads may only call what is safe after fork.
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size{.ws_row = 50, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(options.cwd.c_str()) == 0) ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~TerminalChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads until the output from `from` on holds text; false on timeout or
  // when the terminal closes first.
  bool readUntil(const std::string& text, size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Reads to the end of the output and reaps the child; its exit status.
  int finish() {
    while (readSome(30000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the terminal side is closed
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
};

class ProgressTerminalTest : public DaemonFixture {};

TEST_F(ProgressTerminalTest, RecordsNeverShareTheProgressLine) {
  logIn();
  serveEndlessFirstSync();
  TerminalChild daemon({QUORVEL_BIN, "start", "-f"}, options());
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.readUntil("\x1b[KSyncing: 3 of 4 files")) << daemon.output();

  // A record while the line shows: cleared before it, drawn again after.
  const size_t before = daemon.output().size();
  const testutil::ProcessResult paused = run({"pause"});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  const std::string pausedRecord = "msg=\"sync paused\" module=sync\r\n";
  ASSERT_TRUE(daemon.readUntil(pausedRecord + "Syncing: 3 of 4 files", before)) << daemon.output();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.output();

  const std::string& out = daemon.output();
  int records = 0;
  for (size_t at = out.find("time="); at != std::string::npos; at = out.find("time=", at + 1)) {
    ++records;
    // Each record begins a line of its own: after a line break, or after
    // the progress line was cleared.
    const bool ownLine =
        at == 0 || out[at - 1] == '\n' || (at >= 4 && out.compare(at - 4, 4, "\r\x1b[K") == 0);
    const size_t end = out.find('\n', at);
    EXPECT_TRUE(ownLine) << "record glued to the line before: " << out.substr(at, end - at);
    EXPECT_EQ(out.substr(at, end - at).find("Syncing:"), std::string::npos);
  }
  EXPECT_GT(records, 0);
  // Every drawing of the line starts with a cleared line.
  for (size_t at = out.find("Syncing:"); at != std::string::npos;
       at = out.find("Syncing:", at + 1)) {
    EXPECT_TRUE(out.compare(at - 4, 4, "\r\x1b[K") == 0 || out.compare(at - 2, 2, "\r\n") == 0)
        << out.substr(at > 40 ? at - 40 : 0, 80);
  }
  // The last drawing of the line is cleared before the daemon ends.
  EXPECT_NE(out.find("\r\x1b[K", out.rfind("Syncing:")), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvel::cli
