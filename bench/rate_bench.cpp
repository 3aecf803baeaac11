// Bandwidth limit benchmark (run by hand; not part of the test suite).
//
//   rate_bench [--files N] [--mib N] [--rate MIB] [--dir DIR]
//
// Runs the reference server as a separate process and the engine in this
// process, and syncs the same N files of M MiB (default 8 of 4 MiB) four
// times, each into a fresh account or an empty sync directory: uploaded
// without a limit and under max_upload_rate (default 8 MiB/s), then
// downloaded without a limit and under max_download_rate. The transfer
// workers run side by side, so a limit that held per transfer rather than
// over all of them would show as a rate several times the limit.
// Figures: wall time of the engine's first sync (Start() through Stop())
// and the bytes of the files over it, beside the limit.
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/datasets.h"
#include "bench/run_header.h"
#include "bench/server_process.h"
#include "synccore/engine/engine.h"
#include "synccore/log/logger.h"
#include "synccore/remote/api.h"
#include "synccore/remote/rate_limiter.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "rate_bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string logIn(const std::string& url, const std::string& email) {
  auto api = NewAPIClient(url, "");
  must(api->SendCode(email), "send code");
  return must(api->Verify(email, bench::kBenchCode), "verify").Token;
}

// The first sync of syncDir for the account of token, under rate bytes per
// second in both directions (0 for none); its wall time in seconds.
double firstSync(const std::string& url, const std::string& token, const std::string& syncDir,
                 int64_t rate) {
  http::RateLimiter upload(rate);
  http::RateLimiter download(rate);
  auto engine = NewSyncEngine({url, token, syncDir, {}},
                              {.http = {.uploadLimiter = &upload, .downloadLimiter = &download}});
  const auto begin = std::chrono::steady_clock::now();
  must(engine->Start(), "engine start");
  if (engine->status().status != StatusIdle)
    die("first sync failed: " + engine->status().lastError);
  must(engine->Stop(), "engine stop");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void printRow(const std::string& run, double seconds, double bytes, int64_t rate) {
  const double mibPerSecond = bytes / seconds / (1 << 20);
  fmt::print("{:<34} {:>8.2f} {:>10.2f} {:>10}\n", run, seconds, mibPerSecond,
             rate > 0 ? fmt::format("{:.2f}", static_cast<double>(rate) / (1 << 20)) : "none");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 8;
  size_t mib = 4;
  double rateMiB = 8;
  const char* dirArg = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files")
      files = std::atoi(argv[i + 1]);
    else if (flag == "--mib")
      mib = static_cast<size_t>(std::atol(argv[i + 1]));
    else if (flag == "--rate")
      rateMiB = std::atof(argv[i + 1]);
    else if (flag == "--dir")
      dirArg = argv[i + 1];
    else
      die("unknown flag " + flag);
  }
  const int64_t rate = static_cast<int64_t>(rateMiB * (1 << 20));
  const std::string work = bench::workDirectory(dirArg, "rate_bench-");
  if (work.empty()) die("cannot make a work directory");
  // The engine's records would mix with the rows.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::setDefault(std::make_shared<log::Logger>(log::Logger::Options{.stderrFd = devNull}));
  fmt::print("{}", bench::describeRun(QUORVEL_BIN, QUORVEL_DEVSERVER_BIN));
  auto server =
      must(bench::ServerProcess::Start(QUORVEL_DEVSERVER_BIN, work + "/server"), "server start");

  const std::string source = work + "/source";
  const bench::DatasetSize set = must(bench::makeLargeFilesTree(source, files, mib), "data set");
  fmt::print("{} files of {} MiB, {:.1f} MiB in all\n\n", set.files, mib, set.bytes / (1 << 20));
  fmt::print("{:<34} {:>8} {:>10} {:>10}\n", "run", "wall s", "MiB/s", "limit MiB/s");

  const std::string unlimited = logIn(server->url(), "unlimited@bench.test");
  const std::string limited = logIn(server->url(), "limited@bench.test");
  for (const auto& [token, name, r] :
       {std::tuple{unlimited, "up", int64_t{0}}, std::tuple{limited, "up", rate}}) {
    const std::string dir = work + "/" + name + std::to_string(r);
    fs::copy(source, dir, fs::copy_options::recursive);
    printRow(r > 0 ? "upload, max_upload_rate" : "upload, unlimited",
             firstSync(server->url(), token, dir, r), set.bytes, r);
  }
  for (const auto& [token, r] : {std::pair{unlimited, int64_t{0}}, std::pair{limited, rate}}) {
    const std::string dir = work + "/down" + std::to_string(r);
    fs::create_directories(dir);
    printRow(r > 0 ? "download, max_download_rate" : "download, unlimited",
             firstSync(server->url(), token, dir, r), set.bytes, r);
  }
  if (dirArg == nullptr) fs::remove_all(work);
  return 0;
}
