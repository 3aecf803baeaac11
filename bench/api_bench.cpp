// API client benchmark (run by hand; not part of the test suite).
//
//   api_bench [--requests N] [--size-mib N] [--dir DIR]
//
// Starts the reference server in a child process, so that the memory figures
// are the client's alone, then measures:
//   1. N sequential small JSON requests (default 1,000): wall time and the
//      calling thread's CPU time per request, and connections opened;
//   2. uploading and downloading one file of the given size (default 1 GiB)
//      through the streamed chunk upload and the streamed download, hashing
//      the download while writing it, with the client's peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "devserver/server.h"
#include "synccore/remote/api.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the calling thread only; work done on other threads of the client does not show up
// here.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user and system) of this process, that is of the client alone.
double processCpuSeconds() {
  // RUSAGE_SELF covers all threads of the process but no children, so the server's work stays out.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory of this process in MiB.
double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB; strtod skips the blanks after the six characters of
    // "VmHWM:" and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "api_bench: {}\n", what);
  std::exit(1);
}

// Unwraps a result or ends the program with the error, so callers can go on with a plain value.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}

struct ServerChild {
  pid_t pid = -1;
  int control = -1;  // closing it stops the server
  std::string url;
  std::string token;
};

// Runs the server in a forked child before this process has any threads.
ServerChild startServer() {
  // info carries the URL and token from child to parent; control carries no data, its closing is
  // the signal to stop.
  int info[2], control[2];
  if (::pipe(info) != 0 || ::pipe(control) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(info[0]);
    ::close(control[1]);
    // The server is created only here, in the child, so its memory and threads never belong to the
    // measured process.
    auto server = devserver::Server::Start({.fixedCode = "123456"});
    if (!server) die("start server: " + server.error().message());
    auto token = (*server)->issueToken("bench@example.com");
    if (!token) die("issue token: " + token.error().message());
    const std::string text = (*server)->url() + "\n" + *token + "\n";
    if (::write(info[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      die("write");
    }
    ::close(info[1]);
    char c;
    // Blocks until the parent's end of the pipe closes, which also happens when the parent exits
    // early through die(). The child had to close its own copy of that end, or the read would
    // never see end of file.
    while (::read(control[0], &c, 1) > 0) {
    }
    (*server)->stop();
    ::_exit(0);
  }
  ::close(info[1]);
  ::close(control[0]);
  // Reading runs to end of file, which comes only because the parent closed its own write end
  // above and the child closes its after writing. A child that fails earlier leaves no newline,
  // which the check below catches.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(info[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(info[0]);
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) die("server did not start");
  return ServerChild{.pid = pid,
                     .control = control[1],
                     .url = text.substr(0, nl),
                     .token = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1)};
}

void benchRequests(APIClient& api, int count) {
  // Ten unmeasured requests come first, so that the cost of a first connection stays out of the
  // latencies; connections they open still count in the total printed last.
  for (int i = 0; i < 10; ++i) must(api.ListFolders(""), "warm-up");
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  const double cpu0 = threadCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    must(api.ListFolders(""), "list folders");
    latencies.push_back(seconds(Clock::now() - t0) * 1e3);
  }
  const double wall = seconds(Clock::now() - start);
  const double cpu = threadCpuSeconds() - cpu0;
  std::sort(latencies.begin(), latencies.end());
  fmt::print("{} sequential JSON requests (GET /api/folders):\n", count);
  fmt::print("  wall {:.3f} s, {:.1f} requests/s\n", wall, count / wall);
  // The percentiles are picked by index from the sorted list: with 1,000 requests p50 is element
  // 500 and p99 element 990. The mean comes from the wall time of the whole loop instead.
  fmt::print("  latency per request: mean {:.3f} ms, p50 {:.3f} ms, p99 {:.3f} ms\n",
             wall * 1e3 / count, latencies[latencies.size() / 2],
             latencies[latencies.size() * 99 / 100]);
  fmt::print("  client CPU per request (calling thread): {:.1f} us\n", cpu * 1e6 / count);
  fmt::print("  connections opened in all: {}\n", api.connectionsOpened());
}

// Writes a file of pseudo-random bytes and returns its hash.
std::string makeFile(const std::string& path, int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("create " + path);
  // The fixed seed gives the same bytes, and so the same hash, for a given size on every run.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  Sha256 sha;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * 8));
    sha.update(block.data(), n);
    if (std::fwrite(block.data(), 1, n, f) != n) die("write " + path);
    left -= static_cast<int64_t>(n);
  }
  std::fclose(f);
  return sha.hexDigest();
}

void benchTransfer(APIClient& api, const std::string& dir, int64_t sizeMiB) {
  const int64_t size = sizeMiB << 20;
  const std::string src = joinPath(dir, "api-bench-upload.bin");
  const std::string dst = joinPath(dir, "api-bench-download.bin");
  // The hash is needed before any transfer: it goes into UploadInit, names the content to download
  // and is the value the download is checked against.
  const std::string hash = makeFile(src, size);
  const Folder root = must(api.CreateFolder("__root__", std::nullopt), "create root");
  fmt::print("Transfer of one {} MiB file (peak memory so far {:.1f} MiB):\n", sizeMiB,
             peakRssMiB());

  const UploadInitResponse init =
      must(api.UploadInit({.Path = "/big.bin", .FolderID = root.ID, .Hash = hash, .Size = size}),
           "upload init");
  if (init.UploadID.empty()) die("server answered without an upload id");
  auto source = must(http::FileSource::open(src), "open");
  auto t0 = Clock::now();
  // Counts the whole process, so client work on other threads is included, unlike in
  // benchRequests().
  double cpu0 = processCpuSeconds();
  auto file = must(api.UploadChunk(init.UploadID, *source), "upload chunk");
  double secs = seconds(Clock::now() - t0);
  fmt::print(
      "  upload:   {:.2f} s, {:.0f} MiB/s, client CPU {:.2f} s (server recorded version {})\n",
      secs, sizeMiB / secs, processCpuSeconds() - cpu0, file ? file->Version : 0);

  std::FILE* out = std::fopen(dst.c_str(), "wb");
  if (out == nullptr) die("create " + dst);
  Sha256 sha;
  t0 = Clock::now();
  cpu0 = processCpuSeconds();
  const int64_t got =
      must(api.Download(hash,
                        [&](std::string_view piece) -> Result<> {
                          // Hash and file take each piece together, so the file need not be read
                          // back for the comparison.
                          sha.update(piece);
                          if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
                            return fail(Error("write failed"));
                          }
                          return {};
                        }),
           "download");
  // Closed before the clock is read, so that flushing stdio's buffer counts in the download time.
  std::fclose(out);
  secs = seconds(Clock::now() - t0);
  const double downloadCpu = processCpuSeconds() - cpu0;
  const bool same = sha.hexDigest() == hash && got == size;
  fmt::print(
      "  download: {:.2f} s, {:.0f} MiB/s, client CPU {:.2f} s (hashing and writing), content {}\n",
      secs, sizeMiB / secs, downloadCpu, same ? "matches" : "DIFFERS");
  fmt::print("  client peak memory (VmHWM): {:.1f} MiB\n", peakRssMiB());
  std::remove(src.c_str());
  std::remove(dst.c_str());
  // Exits only after both files are removed. This skips the shutdown in main(), but the exit
  // closes the control pipe, so the server child still gets its signal to stop.
  if (!same) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1000;
  int64_t sizeMiB = 1024;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else if (flag == "--size-mib") {
      sizeMiB = std::atoll(argv[i + 1]);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else {
      die("unknown option " + flag);
    }
  }
  // Must come before the client is made: fork copies only the calling thread, so it has to happen
  // while there are no others.
  ServerChild server = startServer();
  {
    // The inner scope destroys the client before the server is told to stop.
    auto api = NewAPIClient(server.url, server.token);
    benchRequests(*api, requests);
    if (sizeMiB > 0) benchTransfer(*api, dir, sizeMiB);
  }
  ::close(server.control);
  // Collects the child, which ends once it sees the control pipe closed.
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return 0;
}
