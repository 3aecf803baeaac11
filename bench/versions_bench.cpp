// What keeping versions costs (run by hand; not part of the test suite).
//
//   versions_bench [--files N] [--deleted M]
//
// Two daemons (the real quorvel binary, each with a HOME of its own) on one
// reference server in this process, through the end-to-end harness, once
// with versions kept on B (the default bound) and once without
// (versions_max_bytes 0):
//   first-download   A holds N files of 2 KiB (default 10,000) and has
//                    uploaded them; B starts and downloads them all. Nothing
//                    is replaced, so keeping versions should cost nothing.
//   remote-deletion  A deletes M of them (default 5,000, under the mass-
//                    deletion bound); until B no longer has them.
// Each row gives the wall time, the bytes B's daemon had the disk write
// (write_bytes of /proc/<pid>/io) during the row, and what B's version
// store holds afterwards: its files' allocated bytes (hard links of the
// deleted files, so no new data) and the size of its index.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "e2e/cluster.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kFilesPerDir = 50;

struct Sizes {
  int64_t filesAllocated = 0;
  int64_t index = 0;
};

int64_t writeBytes(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (it->path().filename() == ".quorvel") {
      it.disable_recursion_pending();
      continue;
    }
    n += it->is_regular_file(ec);
  }
  return n;
}

Sizes storeSizes(const std::string& syncDir) {
  Sizes s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(syncDir + "/.quorvel/versions", ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (e.path().filename() == "index.jsonl") {
      s.index = st.st_size;
    } else {
      s.filesAllocated += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return s;
}

Result<> waitCount(const std::string& dir, size_t want) {
  const auto deadline = Steady::now() + 600s;
  while (countFiles(dir) != want) {
    if (Steady::now() > deadline) return fail(errorf("{} never held {} files", dir, want));
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

void row(const char* name, bool versions, double seconds, int64_t written, const Sizes& s) {
  fmt::print("{:<16} {:<8} {:>8.2f} s {:>12.1f} MiB {:>12.1f} MiB {:>10.1f} KiB\n", name,
             versions ? "on" : "off", seconds, written / 1048576.0, s.filesAllocated / 1048576.0,
             s.index / 1024.0);
  std::fflush(stdout);
}

Result<> runOnce(bool versions, int files, int deleted) {
  auto cluster = QV_TRY(e2e::Cluster::Create({.clients = 2}));
  e2e::Client& a = cluster->client(0);
  e2e::Client& b = cluster->client(1);
  if (!versions) {
    const std::string config = b.home() + "/.quorvel/config.json";
    std::string text = QV_TRY(readFile(config));
    text.insert(text.rfind('}'), ",\n  \"versions_max_bytes\": 0\n");
    QV_TRY(writeFileAtomic(config, text));
  }
  const std::string content(2048, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:03}", a.syncDir(), i / kFilesPerDir);
    if (i % kFilesPerDir == 0) QV_TRY(makeDirs(dir, 0755));
    QV_TRY(writeFile(fmt::format("{}/f{:05}.txt", dir, i), content + std::to_string(i), 0644));
  }
  QV_TRY(a.start());

  auto t0 = Steady::now();
  QV_TRY(b.start(false));
  QV_TRY(waitCount(b.syncDir(), static_cast<size_t>(files)));
  std::this_thread::sleep_for(2s);  // the state written after the last download
  int64_t io0 = writeBytes(*b.pid());
  row("first-download", versions, std::chrono::duration<double>(Steady::now() - t0).count() - 2,
      io0, storeSizes(b.syncDir()));

  t0 = Steady::now();
  for (int d = 0; d < deleted / kFilesPerDir; ++d) {
    fs::remove_all(fmt::format("{}/d{:03}", a.syncDir(), d));
  }
  QV_TRY(waitCount(b.syncDir(), static_cast<size_t>(files - deleted)));
  const double took = std::chrono::duration<double>(Steady::now() - t0).count();
  std::this_thread::sleep_for(2s);
  row("remote-deletion", versions, took, writeBytes(*b.pid()) - io0, storeSizes(b.syncDir()));
  QV_TRY(b.stop());
  QV_TRY(a.stop());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int deleted = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") files = std::atoi(argv[i + 1]);
    if (arg == "--deleted") deleted = std::atoi(argv[i + 1]);
  }
  fmt::print("{} files of 2 KiB; {} deleted on A\n", files, deleted);
  fmt::print("{:<16} {:<8} {:>10} {:>16} {:>16} {:>14}\n", "row", "versions", "wall",
             "B wrote (disk)", "store files", "store index");
  for (bool versions : {true, false}) {
    if (auto r = runOnce(versions, files, deleted); !r) {
      fmt::print(stderr, "versions_bench: {}\n", r.error().message());
      return 1;
    }
  }
  return 0;
}
