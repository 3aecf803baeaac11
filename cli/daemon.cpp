#include "cli/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "cli/commands.h"
#include "cli/control_server.h"
#include "cli/control_socket.h"
#include "cli/daemon_lock.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/service_notify.h"
#include "cli/start_report.h"
#include "cli/stop_signals.h"
#include "synccore/engine/engine.h"
#include "synccore/log/logger.h"

extern char** environ;

namespace quorvel::cli {

namespace {

// How long `start` waits for the detached daemon's word. Above the
// notification channel's handshake limit (45 s), the one wait of the
// engine's start that the network decides.
constexpr std::chrono::seconds kStartWait{60};
// How long `stop` waits for the daemon to end, and how often it looks.
constexpr std::chrono::seconds kStopWait{10};
constexpr std::chrono::milliseconds kStopPoll{20};

// The daemon keeps a few descriptors open per file while it places a batch
// of downloads, several batches at once, beside its connections and the
// watcher: the soft limit many sessions start with (1024) is raised to the
// hard one. Where that fails the transfers still work, a batch's files
// failing alone if descriptors run out.
void allowManyOpenFiles() {
  constexpr rlim_t kWanted = 65536;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = std::min<rlim_t>(kWanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::debug("open file limit not raised", {{"error", std::string(std::strerror(errno))}});
  }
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

// This process's environment with the start report's descriptor named.
std::vector<std::string> daemonEnvironment() {
  const std::string name = std::string(kStartReportFdVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name)) env.emplace_back(*e);
  }
  env.push_back(name + std::to_string(kStartReportFd));
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The daemon: a session of its own (no controlling terminal), every standard
// stream on the null device, reportFd as the start report's descriptor and
// no other descriptor of ours, and SIGINT/SIGTERM back at their defaults
// whatever the caller's shell did with them.
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args,
                            int reportFd) {
  SpawnSetup s;
  int rc = 0;
  const auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  step(::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  step(::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
  step(::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  step(::posix_spawn_file_actions_adddup2(&s.actions, reportFd, kStartReportFd));
  step(::posix_spawn_file_actions_addclosefrom_np(&s.actions, kStartReportFd + 1));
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
  std::vector<std::string> env = daemonEnvironment();
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, cStrings(argv).data(),
                     cStrings(env).data());
  if (rc != 0) return fail(Error::fromErrno(fmt::format("exec {}", exe), rc));
  return pid;
}

// Records the account as the sync directory's owner, once the server has
// not refused it: a daemon that cannot start claims nothing. The start
// checked the owner before; a record that cannot be written leaves the
// directory unclaimed, as a version without records did.
void claimSyncDirFor(const ClientConfig& config) {
  auto claimed = claimSyncDir(config.SyncDir, ownerOf(config));
  if (!claimed) {
    log::warn("sync directory owner not recorded", {{"error", claimed.error()}});
  } else if (*claimed) {
    log::warn("sync directory owner not recorded",
              {{"error", "the record names " + (*claimed)->account() + " on " +
                             (*claimed)->serverURL + " since this daemon started"}});
  }
}

// What `start` warns of, from the engine's status once its start can no
// longer fail: a server not reached (the channel down too), or another
// failure the daemon runs on with (a state file that could not be read).
std::string startWarning(const EngineStatus& s) {
  if (s.status != StatusError || s.lastError.empty()) return {};
  if (!s.offlineSince) return s.lastError;
  return fmt::format(
      "the daemon runs, but the server is not reached yet: {}; it keeps trying ('quorvel status' "
      "shows how it stands)",
      s.lastError);
}

void printLine(std::string_view text) {
  printOut(fmt::format("{}\n", text));
}

// The start command; report is the detached daemon's word to its launcher.
Result<> startCommand(const Args& args, StartReport& report) {
  const ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) return fail(Error("not logged in. Run 'quorvel login' first"));
  QV_TRY(checkSyncDir(config));
  if (std::optional<pid_t> pid = isDaemonRunning()) return fail(alreadyRunningError(*pid));
  // Before anything touches the sync directory.
  QV_TRY(checkSyncDirOwner(config));
  const auto given = [&args](std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  const DaemonOptions options{.confirmDeletions = given(kConfirmDeletionsOption)};
  if (given("--foreground") || given("-f")) return runForeground(config, options, report);
  return startDaemon(options);
}

}  // namespace

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<> Start(const Args& args) {
  // Whatever keeps a detached daemon from starting reaches its launcher.
  StartReport report = StartReport::fromEnvironment();
  auto result = startCommand(args, report);
  if (!result) report.failed(result.error());
  return result;
}

Result<> startDaemon(const DaemonOptions& options) {
  const std::string exe = QV_TRY(executablePath());
  std::vector<std::string> args = {"start", "--foreground"};
  if (options.confirmDeletions) args.emplace_back(kConfirmDeletionsOption);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return fail(wrapf(Error::fromErrno("create pipe", errno), "failed to start daemon"));
  }
  const UniqueFd reportRead(pipeFds[0]);
  auto spawned = spawnDetached(exe, args, pipeFds[1]);
  ::close(pipeFds[1]);  // the daemon's copy alone keeps the pipe open
  const pid_t pid = QV_TRY_WRAP(std::move(spawned), "failed to start daemon");
  // The daemon writes its PID file itself before it reports.
  const StartWord word = QV_TRY(awaitStartReport(reportRead.get(), kStartWait));
  if (!word.started) {
    printErr(fmt::format(
        "Warning: the daemon is still starting after {}s; 'quorvel logs' shows how it goes\n",
        kStartWait.count()));
  }
  printLine(fmt::format("Quorvel daemon started (PID {})", pid));
  if (!word.warning.empty()) printErr(fmt::format("Warning: {}\n", word.warning));
  return {};
}

Result<> runForeground(const ClientConfig& config, const DaemonOptions& options,
                       StartReport& report) {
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
  allowManyOpenFiles();
  // Two heaps for all threads: transfers and listings run on short-lived
  // threads, and a heap each would keep their freed memory apart.
  ::mallopt(M_ARENA_MAX, 2);

  // Started once every step of the engine's start that can fail lies
  // behind it; its first sync cycle, which may take minutes on a big tree,
  // is not waited for. The launcher and, under systemd, the service manager
  // hear it then.
  const auto announceStarted = [&report](std::string_view warning) {
    report.started(warning);
    notifyReady();
  };
  // Drawn from by the engine's transfers: declared before it, so it goes after.
  TransferLimits limits;
  limits.apply(config);
  std::unique_ptr<SyncEngine> engine;
  // These two go before the engine does.
  ControlServer control;
  control.serveLimits(limits);
  ProgressReporter progress([&engine] { return engine->status().transfer; },
                            ::isatty(STDOUT_FILENO) == 1);
  // The control socket answers, and long transfers are shown, from the first
  // cycle on: a long one can be watched and paused.
  const auto onStarted = [&] {
    claimSyncDirFor(config);
    if (auto served = control.start(
            *engine, controlSocketPath(),
            DaemonAccount{.account = ownerOf(config).account(), .server = config.ServerURL});
        !served) {
      log::warn("control socket not available", {{"error", served.error()}});
    }
    progress.start();
    announceStarted(startWarning(engine->status()));
  };
  const VersionLimits versions = QV_TRY(versionLimitsOf(config));
  engine = NewSyncEngine({config.ServerURL, config.Token, config.SyncDir, {}},
                         {.http = {.caFile = config.CaFile,
                                   .uploadLimiter = &limits.upload,
                                   .downloadLimiter = &limits.download},
                          .ws = {.extraCaFile = config.CaFile},
                          .confirmDeletions = options.confirmDeletions,
                          .versions = versions,
                          .onStarted = onStarted});
  signals.interruptWith([e = engine.get()] { e->RequestStop(); });
  const Result<> started = engine->Start();
  if (!started) {
    signals.interruptWith(nullptr);  // the engine goes with this scope
    Error failure = Error::wrap("sync engine start failed", started.error());
    log::error("daemon start failed", {{"error", failure}});
    return fail(std::move(failure));
  }
  announceStarted({});  // a no-op once the hook above has reported
  progress.stop();      // the line goes before the started line comes
  printLine("Quorvel sync started. Press Ctrl+C to stop.");
  progress.start();

  signals.subscribeAndWait();
  notifyStopping();
  progress.stop();
  printLine("Stopping sync...");
  control.stop();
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
