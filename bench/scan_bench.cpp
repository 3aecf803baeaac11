// Throughput of the local scan and the local Merkle build against
// `openssl dgst -sha256` over the same files, on 10,000 small files and on
// one 1 GiB file, with the peak memory of each step.
//
//   scan_bench [work-dir]   (default: a new directory under $TMPDIR or /tmp)
//
// The data is generated first and removed at the end. Every figure is the
// best of three runs with a warm page cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/run_header.h"
#include "synccore/local/diff.h"
#include "synccore/local/merkle.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kSmallFiles = 10000;
constexpr size_t kBigFile = size_t{1} << 30;

void writeBytes(const std::string& path, const std::vector<char>& data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// 10,000 files of 1-8 KiB in 10 x 10 directories of 100 files.
void makeSmallTree(const std::string& root) {
  std::mt19937_64 rng(42);
  std::vector<char> buf(8192);
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string dir =
        root + "/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    const size_t size = 1024 + rng() % (7 * 1024 + 1);
    for (size_t j = 0; j < size; j += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + j, &v, std::min<size_t>(8, size - j));
    }
    writeBytes(dir + "/file" + std::to_string(i) + ".bin", buf, size);
  }
}

void makeBigFile(const std::string& root) {
  fs::create_directories(root);
  std::mt19937_64 rng(7);
  std::vector<char> buf(1 << 20);
  int fd = ::open((root + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < kBigFile; done += buf.size()) {
    for (size_t j = 0; j < buf.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + j, &v, 8);
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
  }
  ::close(fd);
}

void run(const char* name, const std::string& root, double files, double bytes) {
  const std::string openssl =
      "find '" + root + "' -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null";
  timeCommand(openssl);  // warms the page cache
  double opensslBest = 1e100;
  for (int i = 0; i < 3; ++i) opensslBest = std::min(opensslBest, timeCommand(openssl));

  const Measured scan = bestOf(3, [&] {
    return timeIt([&] {
      if (scanLocalFiles(root).size() != static_cast<size_t>(files)) std::abort();
    });
  });
  const Measured merkle = bestOf(3, [&] {
    return timeIt([&] {
      if (!BuildLocalMerkleTree(root)) std::abort();
    });
  });
  // The sync cycle's way: one scan, then a Merkle build reusing its hashes.
  const Measured shared = bestOf(3, [&] {
    return timeIt([&] {
      const LocalFileHashes hashes = scanLocalFiles(root);
      if (!BuildLocalMerkleTree(root, &hashes)) std::abort();
    });
  });

  const double mib = bytes / (1 << 20);
  std::printf("\n%s: %.0f files, %.1f MiB\n", name, files, mib);
  std::printf("  %-26s wall %7.3f s %8.0f files/s %6.0f MiB/s\n", "openssl dgst -sha256",
              opensslBest, files / opensslBest, mib / opensslBest);
  const std::pair<const char*, Measured> rows[] = {{"scanLocalFiles", scan},
                                                   {"BuildLocalMerkleTree", merkle},
                                                   {"scan, then Merkle sharing", shared}};
  for (const auto& [label, m] : rows) {
    std::printf(
        "  %-26s wall %7.3f s %8.0f files/s %6.0f MiB/s  ratio %.2f  cpu %.3f s  peak %ld KiB\n",
        label, m.wall, files / m.wall, mib / m.wall, opensslBest / m.wall, m.cpu, m.peakKiB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work =
      bench::workDirectory(argc > 1 ? argv[1] : nullptr, "quorvel-scan-bench-");
  if (work.empty()) return 1;
  std::printf("data in %s\n", work.c_str());

  makeSmallTree(work + "/small");
  double smallBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(work + "/small")) {
    if (e.is_regular_file()) smallBytes += static_cast<double>(e.file_size());
  }
  run("10,000 files of 1-8 KiB", work + "/small", kSmallFiles, smallBytes);
  fs::remove_all(work + "/small");

  makeBigFile(work + "/big");
  run("one 1 GiB file", work + "/big", 1, static_cast<double>(kBigFile));
  fs::remove_all(work);
  return 0;
}
