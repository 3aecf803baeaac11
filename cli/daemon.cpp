#include "cli/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "synccore/engine/engine.h"
#include "synccore/log/logger.h"

extern char** environ;

namespace quorvel::cli {

namespace {

// SIGINT and SIGTERM in the daemon.
//
// Both signals are blocked before the daemon creates any thread, so every
// thread it starts later (the engine's watcher, channel and transfer threads)
// inherits the block: the kernel can never pick one of those threads to run
// the default action at an awkward moment, and no system call of theirs is
// interrupted. One helper thread takes the signals with sigwait instead.
//
// While the engine starts (its first sync cycle may take long on a big tree),
// a signal asks it to stop: the cycle starts no further transfer, records
// and saves what it already did, and the daemon shuts down as after a later
// signal. Killing the process there instead would throw away the record of
// every transfer of that cycle, and a file the user then deleted while the
// daemon was down would come back from the server at the next start. Before
// there is an engine, the helper does what the default action would have
// done: it ends the process at once, killed by that very signal. Once the
// main thread subscribes, the first signal wakes it and it shuts down; every
// later signal is taken and dropped, so a second Ctrl+C cannot cut the
// shutdown short.
class StopSignals {
 public:
  // Blocks both signals in the calling thread and starts the helper thread.
  // Call before any other thread exists.
  Result<> start() {
    sigset_t set = stopSet();
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      return fail(Error::fromErrno("block stop signals", rc));
    }
    pthread_t thread;
    // The helper outlives this object: the process ends while it waits.
    auto* shared = new std::shared_ptr<Shared>(shared_);
    if (int rc = ::pthread_create(&thread, nullptr, &StopSignals::helperMain, shared); rc != 0) {
      delete shared;
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return fail(Error::fromErrno("watch stop signals", rc));
    }
    ::pthread_detach(thread);
    return {};
  }

  // From now until subscribeAndWait, a signal calls interrupt (once) instead
  // of ending the process; nullptr goes back to ending it. interrupt runs on
  // the helper thread and must not block.
  void interruptWith(std::function<void()> interrupt) {
    std::lock_guard lock(shared_->mu);
    shared_->interrupt = std::move(interrupt);
  }

  // From here on the signals no longer end the process. Returns once the
  // first one has arrived (at once if one already did, also one taken by the
  // interrupt).
  void subscribeAndWait() {
    std::unique_lock lock(shared_->mu);
    shared_->subscribed = true;
    shared_->cv.wait(lock, [&] { return shared_->received; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;  // signals `received`
    // Guarded by mu:
    bool subscribed = false;
    bool received = false;
    std::function<void()> interrupt;  // see interruptWith
  };

  static sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  static void* helperMain(void* arg) {
    const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(arg);
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    const sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      std::unique_lock lock(shared->mu);
      if (!shared->subscribed && !shared->received) {
        if (!shared->interrupt) dieBy(sig);
        shared->interrupt();
      }
      shared->received = true;
      shared->cv.notify_all();
    }
    return nullptr;
  }

  // Ends the process as the default action of sig does.
  [[noreturn]] static void dieBy(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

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
  if (std::optional<pid_t> pid = isDaemonRunning()) {
    return fail(errorf("daemon already running (PID {}). Use 'quorvel stop' first", *pid));
  }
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
  const int sent = ::kill(*pid, SIGTERM);
  const int sendErrno = errno;
  removePID();
  if (sent != 0) {
    return fail(wrapf(Error::fromErrno("send SIGTERM", sendErrno), "failed to stop daemon"));
  }
  printLine(fmt::format("Quorvel daemon stopped (PID {})", *pid));
  return {};
}

}  // namespace quorvel::cli
