#include "cli/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/daemon_lock.h"
#include "cli/output.h"
#include "cli/stop_signals.h"
#include "synccore/engine/engine.h"
#include "synccore/log/logger.h"

extern char** environ;

namespace quorvel::cli {

namespace {

// How long `stop` waits for the daemon to end, and how often it looks.
constexpr std::chrono::seconds kStopWait{10};
constexpr std::chrono::milliseconds kStopPoll{20};

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Owns the attribute objects of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The daemon: a session of its own (no controlling terminal), every standard
// stream on the null device, no other descriptor of ours, and SIGINT/SIGTERM
// back at their defaults whatever the caller's shell did with them.
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  SpawnSetup s;
  int rc = 0;
  const auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  step(::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  step(::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
  step(::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  step(::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  step(::posix_spawnattr_setsigmask(&s.attr, &none));
  step(::posix_spawnattr_setsigdefault(&s.attr, &defaults));
  step(::posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc != 0) return fail(Error::fromErrno("prepare process", rc));

  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, cargv.data(), environ);
  if (rc != 0) return fail(Error::fromErrno(fmt::format("exec {}", exe), rc));
  return pid;
}

void printLine(std::string_view text) {
  printOut(fmt::format("{}\n", text));
}

}  // namespace

Result<> Start(const Args& args) {
  const ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) return fail(Error("not logged in. Run 'quorvel login' first"));
  if (std::optional<pid_t> pid = isDaemonRunning()) return fail(alreadyRunningError(*pid));
  const auto given = [&args](std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  const DaemonOptions options{.confirmDeletions = given(kConfirmDeletionsOption)};
  if (given("--foreground") || given("-f")) return runForeground(config, options);
  return startDaemon(options);
}

Result<> startDaemon(const DaemonOptions& options) {
  const std::string exe = QV_TRY(executablePath());
  std::vector<std::string> args = {"start", "--foreground"};
  if (options.confirmDeletions) args.emplace_back(kConfirmDeletionsOption);
  const pid_t pid = QV_TRY_WRAP(spawnDetached(exe, args), "failed to start daemon");
  QV_TRY(writePID(pid));
  printLine(fmt::format("Quorvel daemon started (PID {})", pid));
  return {};
}

Result<> runForeground(const ClientConfig& config, const DaemonOptions& options) {
  StopSignals signals;
  QV_TRY(signals.start());
  // One daemon per user, whichever copy of the program runs it. Taken before
  // the PID file is written, so that only the daemon that runs writes it.
  QV_TRY(holdDaemonLock());
  QV_TRY(writePID(::getpid()));

  const char* level = std::getenv("QUORVEL_LOG_LEVEL");
  if (auto logging = log::InitLogger(level && *level ? level : "info"); !logging) {
    printErr(fmt::format("Warning: could not initialize logger: {}\n", logging.error()));
  }

  std::unique_ptr<SyncEngine> engine =
      NewSyncEngine({config.ServerURL, config.Token, config.SyncDir, {}},
                    {.confirmDeletions = options.confirmDeletions});
  signals.interruptWith([e = engine.get()] { e->RequestStop(); });
  if (auto started = engine->Start(); !started) {
    signals.interruptWith(nullptr);  // the engine goes with this scope
    return fail(Error::wrap("sync engine start failed", std::move(started.error())));
  }
  printLine("Quorvel sync started. Press Ctrl+C to stop.");

  signals.subscribeAndWait();
  printLine("Stopping sync...");
  if (auto stopped = engine->Stop(); !stopped) {
    log::printf("Warning: could not save sync state: {}", stopped.error());
  }
  removePID();
  return {};
}

Result<> Stop(const Args&) {
  const std::optional<pid_t> pid = isDaemonRunning();
  if (!pid) {
    printLine("No daemon running.");
    return {};
  }
  if (::kill(*pid, SIGTERM) != 0) {
    return fail(wrapf(Error::fromErrno("send SIGTERM", errno), "failed to stop daemon"));
  }
  // The lock goes with the daemon's process, after its shutdown has saved
  // the state and removed the PID file: a `start` after this one returns
  // starts the only daemon.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (isDaemonRunning() == pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(errorf("daemon (PID {}) has not stopped within {}s", *pid, kStopWait.count()));
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  printLine(fmt::format("Quorvel daemon stopped (PID {})", *pid));
  return {};
}

}  // namespace quorvel::cli
