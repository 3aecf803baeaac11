// Sync engine benchmark (run by hand; not part of the test suite).
//
//   sync_bench [--files N] [--big-mib N] [--dir DIR] [--devserver PATH]
//
// Runs the reference server as a separate process (quorvel-devserver, which
// logs one line per request on its standard output) and measures the engine
// as the daemon runs it, Start() through Stop(), each run in a forked child so
// that the memory and I/O figures are the engine's own:
//   1. the first full sync of N files of 1-8 KiB (default 10,000) into an
//      empty account;
//   2. a restart with nothing changed (and, for comparison, one Merkle build
//      of the tree that hashes every file itself);
//   3. the first sync of one big file (default 1 GiB) into an empty account,
//      and its download into an empty sync directory.
// Each beside `openssl dgst -sha256` over the same files in the same run.
// Figures: wall and CPU time, requests the server saw, bytes read (rchar:
// every read(2), sockets included; read_bytes: from the block device), and
// peak resident memory (VmHWM).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "bench/datasets.h"
#include "bench/server_process.h"
#include "synccore/engine/engine.h"
#include "synccore/local/merkle.h"
#include "synccore/log/logger.h"
#include "synccore/remote/api.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "sync_bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// What one run cost, as seen from inside the process that ran it.
struct Figures {
  double wall = 0;      // seconds
  double cpu = 0;       // seconds, all threads (and reaped children)
  double rcharMiB = 0;  // bytes passed to read(2) and friends
  double diskMiB = 0;   // bytes fetched from the block device
  double peakMiB = 0;   // VmHWM, or the largest child's peak for commands
};

struct IoCounters {
  double rchar = 0;
  double readBytes = 0;
};

IoCounters ioNow() {
  std::ifstream io("/proc/self/io");
  IoCounters c;
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") c.rchar = value;
    if (key == "read_bytes:") c.readBytes = value;
  }
  return c;
}

double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double vmHWMMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Runs work() in a forked child (this process has no threads of its own) and
// brings back the child's figures. `commands` marks work done by child
// processes (their CPU and peak memory come from their rusage).
template <class Work>
Figures inChild(Work work, bool commands = false) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    const IoCounters io0 = ioNow();
    const int who = commands ? RUSAGE_CHILDREN : RUSAGE_SELF;
    const double cpu0 = cpuSeconds(who);
    const auto start = std::chrono::steady_clock::now();
    work();
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = cpuSeconds(who) - cpu0;
    const IoCounters io1 = ioNow();
    f.rcharMiB = (io1.rchar - io0.rchar) / 1048576.0;
    f.diskMiB = (io1.readBytes - io0.readBytes) / 1048576.0;
    if (commands) {
      rusage ru{};
      ::getrusage(RUSAGE_CHILDREN, &ru);
      f.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    } else {
      f.peakMiB = vmHWMMiB();
    }
    if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != sizeof f) die("benchmark step failed");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("benchmark step failed");
  return f;
}

// One daemon run of the engine on syncDir: Start (first cycle, watcher,
// channel) and Stop. Records go to /dev/null so their formatting still counts.
void runEngine(const std::string& url, const std::string& token, const std::string& syncDir) {
  const int devNull = ::open("/dev/null", O_WRONLY);
  log::setDefault(std::make_shared<log::Logger>(log::Logger::Options{.stderrFd = devNull}));
  auto engine = NewSyncEngine({url, token, syncDir, {}});
  must(engine->Start(), "engine start");
  if (engine->status().status != StatusIdle)
    die("first cycle failed: " + engine->status().lastError);
  must(engine->Stop(), "engine stop");
}

Figures openssl(const std::string& dir) {
  const std::string command = fmt::format(
      "find '{}' -type f -not -path '*/.quorvel/*' -print0 | xargs -0 openssl dgst -sha256 "
      ">/dev/null",
      dir);
  return inChild(
      [&] {
        if (std::system(command.c_str()) != 0) die("openssl failed");
      },
      true);
}

// The reference server as a process, and logging in to it.
class Server {
 public:
  Server(const std::string& binary, const std::string& dataDir)
      : process_(must(bench::ServerProcess::Start(binary, dataDir), "server start")) {}

  const std::string& url() const { return process_->url(); }

  std::string logIn(const std::string& email) {
    auto api = NewAPIClient(url(), "");
    must(api->SendCode(email), "send code");
    return must(api->Verify(email, bench::kBenchCode), "verify").Token;
  }

  // The figures of a run plus the requests the server logged meanwhile.
  template <class Work>
  std::pair<Figures, bench::ServerLoad> measure(Work work) {
    const size_t mark = process_->mark();
    const Figures f = inChild(work);
    return {f, process_->loadSince(mark)};
  }

 private:
  std::unique_ptr<bench::ServerProcess> process_;
};

// Drops the page cache when allowed, so that read_bytes shows real disk reads.
void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void printHeader() {
  fmt::print("{:<44} {:>9} {:>8} {:>9} {:>9} {:>10} {:>10} {:>9}\n", "run", "wall s", "cpu s",
             "requests", "server s", "rchar MiB", "disk MiB", "peak MiB");
}

void printRow(const std::string& name, const Figures& f, const bench::ServerLoad& load = {}) {
  const bool counted = load.requests >= 0;
  fmt::print("{:<44} {:>9.2f} {:>8.2f} {:>9} {:>9} {:>10.1f} {:>10.1f} {:>9.1f}\n", name, f.wall,
             f.cpu, counted ? std::to_string(load.requests) : "-",
             counted ? fmt::format("{:.2f}", load.serverSeconds) : "-", f.rcharMiB, f.diskMiB,
             f.peakMiB);
  if (!load.busiest.empty()) fmt::print("    server time by route: {}\n", load.busiest);
}

void printRow(const std::string& name, const std::pair<Figures, bench::ServerLoad>& run) {
  printRow(name, run.first, run.second);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  size_t bigMiB = 1024;
  std::string base = "/tmp";
  std::string devserver = QUORVEL_DEVSERVER_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files")
      files = std::atoi(argv[i + 1]);
    else if (flag == "--big-mib")
      bigMiB = static_cast<size_t>(std::atol(argv[i + 1]));
    else if (flag == "--dir")
      base = argv[i + 1];
    else if (flag == "--devserver")
      devserver = argv[i + 1];
    else
      die("unknown option " + flag);
  }
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/quorvel-sync-bench-XXXXXX", base.c_str());
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string work = tmpl;
  {
    Server server(devserver, work + "/server");
    fmt::print("server {} (separate process), work directory {}\n\n", server.url(), work);

    // 1 and 2: many small files.
    const std::string small = work + "/small";
    const double bytes = must(bench::makeSmallFilesTree(small, files), "small files").bytes;
    fmt::print("{} files, {:.1f} MiB\n", files, bytes / 1048576.0);
    const std::string token = server.logIn("small@bench.test");
    printHeader();
    dropCaches();
    printRow("first sync into an empty account",
             server.measure([&] { runEngine(server.url(), token, small); }));
    dropCaches();
    printRow("  openssl dgst -sha256 over the tree", openssl(small));
    dropCaches();
    printRow("restart with nothing changed",
             server.measure([&] { runEngine(server.url(), token, small); }));
    dropCaches();
    printRow("  openssl dgst -sha256 over the tree", openssl(small));
    printRow("restart, page cache warm",
             server.measure([&] { runEngine(server.url(), token, small); }));
    printRow("  openssl dgst -sha256, page cache warm", openssl(small));
    // What each folder of the cycle would cost if its Merkle build hashed the
    // tree itself instead of taking the scan's hashes.
    printRow("  one local Merkle build hashing every file",
             inChild([&] { must(BuildLocalMerkleTree(small), "merkle build"); }));
    fs::remove_all(small);

    // 3: one big file, up and down.
    const std::string bigUp = work + "/big-up";
    const std::string bigDown = work + "/big-down";
    must(makeDirs(bigUp, 0755), "mkdir");
    must(bench::makeBigFile(bigUp + "/big.bin", bigMiB), "big file");
    const std::string bigToken = server.logIn("big@bench.test");
    fmt::print("\none file of {} MiB\n", bigMiB);
    printHeader();
    dropCaches();
    printRow("first sync (upload) into an empty account",
             server.measure([&] { runEngine(server.url(), bigToken, bigUp); }));
    dropCaches();
    printRow("  openssl dgst -sha256 over the file", openssl(bigUp));
    fs::remove_all(bigUp);
    dropCaches();
    printRow("first sync (download) into an empty directory",
             server.measure([&] { runEngine(server.url(), bigToken, bigDown); }));
    dropCaches();
    printRow("  openssl dgst -sha256 over the file", openssl(bigDown));
  }
  fs::remove_all(work);
  return 0;
}
