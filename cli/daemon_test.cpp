// The start and stop commands and the daemon, as real processes with a
// temporary HOME, against the reference server in this process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "devserver/server.h"
#include "synccore/engine/engine.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using testutil::Process;
using testutil::processGone;
using testutil::ProcessResult;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::Server::Start({}).value();
    token_ = server_->issueToken("daemon@example.com").value();
  }

  void TearDown() override {
    // A daemon a failed test left behind.
    for (pid_t pid : detached_) {
      if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
  }

  void logIn(const std::string& serverURL) {
    home_.write(".quorvel/config.json",
                fmt::format(R"({{"server_url":"{}","token":"{}","email":"daemon@example.com"}})",
                            serverURL, token_));
  }

  testutil::ProcessOptions options() const {
    auto env = testutil::isolatedEnv(home_.path());
    env.push_back("QUORVEL_TEST_MARKER=daemon-test");
    return {.env = env, .cwd = home_.path()};
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BIN);
    return testutil::runProcess(args, options());
  }

  std::unique_ptr<Process> startForeground(const std::string& flag = "-f") {
    return std::make_unique<Process>(std::vector<std::string>{QUORVEL_BIN, "start", flag},
                                     options());
  }

  std::string pidPath() const { return home_ / ".quorvel/daemon.pid"; }
  std::optional<std::string> pidFile() const {
    auto text = readFile(pidPath());
    return text ? std::optional(*text) : std::nullopt;
  }
  std::string stateFile() const { return home_ / "Quorvel/.quorvel/sync_state.json"; }
  std::string logFile() const {
    auto text = readFile(home_ / ".quorvel/logs/quorvel.log");
    return text ? *text : "";
  }

  static constexpr const char* kStarted = "Quorvel sync started. Press Ctrl+C to stop.\n";

  testutil::TempDir home_;
  std::unique_ptr<devserver::Server> server_;
  std::string token_;
  std::vector<pid_t> detached_;
};

TEST_F(DaemonTest, StartWithoutLoginStartsNothing) {
  for (const char* flag : {"", "-f"}) {
    std::vector<std::string> args = {"start"};
    if (*flag) args.push_back(flag);
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, "Error: not logged in. Run 'quorvel login' first\n") << flag;
    EXPECT_FALSE(pidFile()) << flag;
  }
}

TEST_F(DaemonTest, ForegroundRunsUntilSigintAndCleansUp) {
  logIn(server_->url());
  home_.write("Quorvel/notes.txt", "hello");
  auto daemon = startForeground("--foreground");
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();

  // The first cycle has run and journaled the state; the PID file names us.
  EXPECT_TRUE(std::filesystem::exists(home_ / "Quorvel/.quorvel/sync_state.journal"));
  EXPECT_EQ(pidFile(), std::to_string(daemon->pid()));
  EXPECT_NE(run({"status"}).out.find(fmt::format("Daemon:   running (PID {})\n", daemon->pid())),
            std::string::npos);

  // Another start is refused, foreground or not.
  const std::string refused = fmt::format(
      "Error: daemon already running (PID {}). Use 'quorvel stop' first\n", daemon->pid());
  for (const char* flag : {"", "-f", "--foreground"}) {
    std::vector<std::string> args = {"start"};
    if (*flag) args.push_back(flag);
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << flag;
    EXPECT_EQ(r.err, refused) << flag;
  }

  // Ctrl+C, pressed again during shutdown and followed by SIGTERM: one clean
  // shutdown all the same.
  daemon->signal(SIGINT);
  daemon->signal(SIGINT);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->err();
  EXPECT_EQ(daemon->out(), std::string(kStarted) + "Stopping sync...\n");
  EXPECT_TRUE(std::filesystem::exists(stateFile()));  // written whole at the stop
  EXPECT_FALSE(pidFile());
  EXPECT_NE(daemon->err().find("msg=\"sync cycle complete\" module=sync duration_ms="),
            std::string::npos);
  EXPECT_EQ(run({"stop"}).out, "No daemon running.\n");
}

TEST_F(DaemonTest, DetachedStartThenStop) {
  logIn(server_->url());
  std::filesystem::create_directories(home_ / "work");
  auto opts = options();
  opts.cwd = home_ / "work";
  ProcessResult started = testutil::runProcess({QUORVEL_BIN, "start"}, opts);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(started.out, m, std::regex("Quorvel daemon started \\(PID (\\d+)\\)\n")))
      << started.out;
  const pid_t pid = std::stoi(m[1]);
  detached_.push_back(pid);
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(pidFile(), m[1].str());

  // Detached: a session of its own, standard streams on the null device, our
  // working directory and environment.
  auto stat = readFile(fmt::format("/proc/{}/stat", pid)).value();
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, m[1].str());
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd)), "/dev/null");
  }
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid)), home_ / "work");
  EXPECT_NE(readFile(fmt::format("/proc/{}/environ", pid))->find("QUORVEL_TEST_MARKER=daemon-test"),
            std::string::npos);

  // The daemon logs to the file only; let it finish its first cycle.
  ASSERT_TRUE(waitUntil([&] { return logFile().find("sync cycle complete") != std::string::npos; }))
      << logFile();
  EXPECT_EQ(run({"start"}).err,
            fmt::format("Error: daemon already running (PID {}). Use 'quorvel stop' first\n", pid));

  ProcessResult stopped = run({"stop"});
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_EQ(stopped.out, fmt::format("Quorvel daemon stopped (PID {})\n", pid));
  EXPECT_FALSE(pidFile());
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));

  // A start right after the stop runs the only daemon, and its PID file stays.
  started = run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const pid_t second = std::stoi(pidFile().value());
  detached_.push_back(second);
  EXPECT_NE(second, pid);
  EXPECT_EQ(run({"stop"}).out, fmt::format("Quorvel daemon stopped (PID {})\n", second));
  EXPECT_FALSE(pidFile());
  EXPECT_EQ(run({"stop"}).out, "No daemon running.\n");
}

// A stand-in daemon: a child of this process that holds the daemon lock and,
// on SIGTERM, takes `shutdown` to end, writing the file `done` last. Only
// async-signal-safe calls after the fork, as the test process has threads.
pid_t standInDaemon(const std::string& lockPath, const std::string& donePath,
                    std::chrono::milliseconds shutdown) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const timespec pause = {0, static_cast<long>(shutdown.count()) * 1000000};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(2);
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    int sig = 0;
    ::sigwait(&term, &sig);
    ::nanosleep(&pause, nullptr);
    ::close(::open(donePath.c_str(), O_WRONLY | O_CREAT, 0600));
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool locked = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return locked ? pid : -1;
}

// `stop` returns once the daemon has ended, however long its shutdown takes.
TEST_F(DaemonTest, StopReturnsOnceTheDaemonHasEnded) {
  std::filesystem::create_directories(home_ / ".quorvel");
  const std::string done = home_ / "shutdown-done";
  const pid_t daemon = standInDaemon(home_ / ".quorvel/daemon.lock", done, 500ms);
  ASSERT_GT(daemon, 0);
  ProcessResult r = run({"stop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Quorvel daemon stopped (PID {})\n", daemon));
  EXPECT_TRUE(std::filesystem::exists(done));
  int status = 0;
  EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A daemon run by another copy of the program (an installed one and a build
// tree's) is the same daemon to every command: a second one on the same
// sync directory would upload and delete against the first.
TEST_F(DaemonTest, DaemonOfAnotherCopyOfTheProgramIsFound) {
  logIn(server_->url());
  const std::string copy = home_ / "bin/quorvel";
  std::filesystem::create_directories(home_ / "bin");
  std::filesystem::copy_file(QUORVEL_BIN, copy);
  Process daemon({copy, "start", "-f"}, options());
  ASSERT_TRUE(daemon.waitForOutput(kStarted, 20s)) << daemon.err();

  EXPECT_NE(run({"status"}).out.find(fmt::format("Daemon:   running (PID {})\n", daemon.pid())),
            std::string::npos);
  const std::string refused = fmt::format(
      "Error: daemon already running (PID {}). Use 'quorvel stop' first\n", daemon.pid());
  for (const char* flag : {"", "-f"}) {
    std::vector<std::string> args = {"start"};
    if (*flag) args.push_back(flag);
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << flag;
    EXPECT_EQ(r.err, refused) << flag;
  }
  ProcessResult stopped = run({"stop"});
  EXPECT_EQ(stopped.out, fmt::format("Quorvel daemon stopped (PID {})\n", daemon.pid()));
  EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
}

TEST_F(DaemonTest, ConfirmDeletionsCarriesOutAHeldMassDeletionOnce) {
  logIn(server_->url());
  for (int i = 0; i < 60; ++i) home_.write(fmt::format("Quorvel/f/{:02}.txt", i), "x");
  const auto serverFiles = [&] {
    auto api = NewAPIClient(server_->url(), token_);
    size_t n = 0;
    const std::vector<Folder> folders = api->ListFolders("").value();
    for (const Folder& f : folders) {
      n += SyncCycle::collectFiles(api->GetFolderTree(f.ID).value()).size();
    }
    return n;
  };
  const auto runOnce = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {QUORVEL_BIN, "start"};
    args.insert(args.end(), flags.begin(), flags.end());
    Process daemon(args, options());
    EXPECT_TRUE(daemon.waitForOutput(kStarted, 20s)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20s), 0);
    return daemon.err();
  };
  runOnce({"-f"});
  ASSERT_EQ(serverFiles(), 60u);

  for (int i = 0; i < 55; ++i) {
    std::filesystem::remove(home_ / fmt::format("Quorvel/f/{:02}.txt", i));
  }
  const std::string held = runOnce({"-f"});
  // Short lines on standard error of `start -f`: what would go, what to do.
  for (const char* line :
       {"level=WARN msg=\"mass deletion held back: 55 of 60 synced files gone here; nothing "
        "deleted\"",
        "level=WARN msg=\"Carried out, it deletes them on the server and on your other devices.\"",
        "level=WARN msg=\"To carry it out: quorvel stop, then quorvel start "
        "--confirm-deletions\""}) {
    EXPECT_NE(held.find(line), std::string::npos) << line << "\n" << held;
  }
  EXPECT_EQ(serverFiles(), 60u);

  // Detached, the option reaches the daemon, whose first cycle confirms.
  ProcessResult started = run({"start", "--confirm-deletions"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const pid_t pid = std::stoi(pidFile().value());
  detached_.push_back(pid);
  ASSERT_TRUE(waitUntil([&] {
    return logFile().find("mass deletion confirmed") != std::string::npos;
  })) << logFile();
  EXPECT_TRUE(waitUntil([&] { return serverFiles() == 5; }));
  EXPECT_EQ(run({"stop"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
}

// An empty or relative sync directory would make the daemon sync its
// working directory; start refuses it and touches nothing.
TEST_F(DaemonTest, SyncDirMustBeAbsolute) {
  std::filesystem::create_directories(home_ / "work");
  auto opts = options();
  opts.cwd = home_ / "work";
  opts.timeout = 20s;
  for (const std::string dir : {"", "relative/dir"}) {
    home_.write(".quorvel/config.json",
                fmt::format(R"({{"server_url":"{}","token":"{}","sync_dir":"{}"}})", server_->url(),
                            token_, dir));
    for (const char* flag : {"", "-f"}) {
      std::vector<std::string> args = {QUORVEL_BIN, "start"};
      if (*flag) args.push_back(flag);
      ProcessResult r = testutil::runProcess(args, opts);
      EXPECT_EQ(r.exitCode, 1) << dir << flag;
      EXPECT_EQ(r.err, fmt::format("Error: invalid sync_dir \"{}\" in {}: the sync directory must "
                                   "be an absolute path\n",
                                   dir, home_ / ".quorvel/config.json"))
          << dir << flag;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(home_ / "work"));
  if (auto pid = pidFile()) detached_.push_back(std::stoi(*pid));  // started after all
  EXPECT_FALSE(pidFile());
}

TEST_F(DaemonTest, StopWithoutLiveDaemonLeavesStalePidFile) {
  ProcessResult r = run({"stop"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No daemon running.\n");
  EXPECT_FALSE(pidFile());

  // A PID file naming a process that has ended.
  pid_t ended = 0;
  {
    Process p({"/bin/true"});
    ASSERT_EQ(p.wait(10s), 0);
    ended = p.pid();
  }
  home_.write(".quorvel/daemon.pid", std::to_string(ended));
  r = run({"stop"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No daemon running.\n");
  EXPECT_EQ(pidFile(), std::to_string(ended));
}

TEST_F(DaemonTest, EngineStartFailureLeavesPidFileBehind) {
  logIn(server_->url());
  home_.write("Quorvel", "a file where the sync directory belongs");
  auto daemon = startForeground();
  EXPECT_EQ(daemon->wait(20s), 1);
  EXPECT_EQ(daemon->out(), "");
  const std::string err = daemon->err();
  EXPECT_NE(err.find("Error: sync engine start failed: create sync dir: "), std::string::npos)
      << err;
  // The file stays, naming a process that has ended: nothing counts it as a
  // running daemon.
  EXPECT_EQ(pidFile(), std::to_string(daemon->pid()));
  EXPECT_NE(run({"status"}).out.find("Daemon:   stopped\n"), std::string::npos);
  EXPECT_EQ(run({"stop"}).out, "No daemon running.\n");
}

// A detached daemon that cannot start says why, through the start command
// that launched it and in its log: its own standard streams go nowhere.
TEST_F(DaemonTest, DetachedStartFailureIsReported) {
  logIn(server_->url());
  home_.write("Quorvel", "a file where the sync directory belongs");
  ProcessResult r = run({"start"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: sync engine start failed: create sync dir: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(logFile().find("level=ERROR msg=\"daemon start failed\" error=\"sync engine start "
                           "failed: create sync dir: "),
            std::string::npos)
      << logFile();
  const pid_t pid = std::stoi(pidFile().value());
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
  EXPECT_NE(run({"status"}).out.find("Daemon:   stopped\n"), std::string::npos);
}

// Two starts at the same moment: one daemon runs, the other start says so.
TEST_F(DaemonTest, SimultaneousStartsRunOneDaemon) {
  logIn(server_->url());
  auto first = std::async(std::launch::async, [&] { return run({"start"}); });
  ProcessResult second = run({"start"});
  ProcessResult results[] = {first.get(), second};
  const std::regex started("Quorvel daemon started \\(PID (\\d+)\\)\n");
  std::smatch m;
  int winners = 0;
  pid_t pid = 0;
  for (ProcessResult& r : results) {
    if (std::regex_match(r.out, m, started)) {
      ++winners;
      pid = std::stoi(m[1]);
      detached_.push_back(pid);
    }
  }
  ASSERT_EQ(winners, 1) << results[0].out << results[0].err << results[1].out << results[1].err;
  for (const ProcessResult& r : results) {
    if (r.exitCode == 0) continue;
    EXPECT_EQ(r.err, fmt::format("Error: daemon already running (PID {}). Use 'quorvel stop' "
                                 "first\n",
                                 pid));
  }
  EXPECT_EQ(pidFile(), std::to_string(pid));
  EXPECT_EQ(run({"stop"}).out, fmt::format("Quorvel daemon stopped (PID {})\n", pid));
}

TEST_F(DaemonTest, ServerDownAtStartKeepsRunningAndStopsPromptly) {
  std::string deadURL;
  {
    auto gone = devserver::Server::Start({}).value();
    deadURL = gone->url();
  }
  logIn(deadURL);
  auto daemon = startForeground();
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
  EXPECT_NE(daemon->err().find("Initial sync error: load folders: list folders: "),
            std::string::npos)
      << daemon->err();
  EXPECT_NE(run({"status"}).out.find(fmt::format("Daemon:   running (PID {})", daemon->pid())),
            std::string::npos);

  const auto stopped = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_FALSE(pidFile());
}

// A detached start against a server nobody answers at: the daemon runs and
// keeps trying, and both start and status tell why nothing syncs.
TEST_F(DaemonTest, DetachedStartWithoutTheServerWarnsAndStatusTellsTheCause) {
  std::string deadURL;
  {
    auto gone = devserver::Server::Start({}).value();
    deadURL = gone->url();
  }
  logIn(deadURL);
  const ProcessResult started = run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(started.out, m, std::regex("Quorvel daemon started \\(PID (\\d+)\\)\n")))
      << started.out;
  detached_.push_back(std::stoi(m[1]));

  const ProcessResult json = run({"status", "--json"});
  const Json j = json::parse(json.out).value();
  ASSERT_TRUE(j["last_error"].is_string()) << json.out;
  const std::string cause = j["last_error"].get<std::string>();
  EXPECT_TRUE(cause.starts_with("load folders: list folders: ")) << cause;
  EXPECT_EQ(started.err, fmt::format("Warning: the daemon runs, but the server is not reached yet: "
                                     "{}; it keeps trying ('quorvel status' shows how it stands)\n",
                                     cause));
  const std::string status = run({"status"}).out;
  EXPECT_NE(status.find(fmt::format("\nLast error: {}\n", cause)), std::string::npos) << status;
  EXPECT_EQ(run({"stop"}).exitCode, 0);
}

// A change being retried against a server that went away must not hold the
// daemon's end back by the rest of its waits (1 + 2 + 4 s).
TEST_F(DaemonTest, StopSignalCutsRetryWaitsShort) {
  logIn(server_->url());
  auto daemon = startForeground();
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
  server_.reset();
  home_.write("Quorvel/late.txt", "written after the server went away");
  ASSERT_TRUE(waitUntil([&] { return daemon->err().find("Retry 1/3") != std::string::npos; }))
      << daemon->err();

  const auto stopped = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
}

// A stop asked for while the first cycle runs ends that cycle after the
// transfer in progress and keeps its record: killed there instead, the
// daemon would forget the upload, and a file the user then deleted while it
// was down would come back from the server at the next start.
// A stop during the first cycle ends the daemon promptly, also with a
// download under way that would take for ever, and keeps what the cycle
// did; the next start finishes the job.
TEST_F(DaemonTest, StopSignalDuringFirstCycleEndsItPromptlyAndSavesWhatItDid) {
  logIn(server_->url());
  {
    auto api = NewAPIClient(server_->url(), token_);
    FolderResolver resolver(api);
    ASSERT_TRUE(resolver.Load());
    const std::string root = resolver.Resolve("/big.bin").value();
    ASSERT_TRUE(api->BatchInlineUpload(
        {makeInlineUploadItem("/big.bin", root, std::string(200'000, 'b'), 0, "")}));
  }
  home_.write("Quorvel/a.txt", "a");
  server_->faults().trickleDownload(20);  // above the stall limit: never ends
  auto daemon = startForeground();
  // Small uploads go first; the large download comes after them.
  ASSERT_TRUE(waitUntil([&] {
    return daemon->err().find("Batch uploaded 1/1 files") != std::string::npos;
  })) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0) << daemon->err();
  EXPECT_NE(daemon->out().find("Stopping sync...\n"), std::string::npos) << daemon->out();
  auto state = readFile(stateFile());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_NE(state->find("\"/a.txt\""), std::string::npos) << *state;
  EXPECT_FALSE(std::filesystem::exists(home_ / "Quorvel/big.bin"));
  EXPECT_FALSE(pidFile());

  server_->faults().clear();
  auto again = startForeground();
  EXPECT_TRUE(waitUntil([&] {
    auto big = readFile(home_ / "Quorvel/big.bin");
    return big && big->size() == 200'000;
  })) << again->err();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}

}  // namespace
}  // namespace quorvel::cli
