// How fast a batch download's contents reach their names: 10,000 contents of
// 1-8 KiB into 100 directories through placeContents, 50 at a time as the
// batch download answers bring them, into an empty sync directory each run;
// and the look at a directory's path that each placement takes.
//
//   placement_bench [work-dir]   (default: a new directory under $TMPDIR or /tmp)
//
// Every figure is the best of three runs; the data is removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "bench/measure.h"
#include "bench/run_header.h"
#include "synccore/local/batch_placement.h"
#include "synccore/local/contained_dir.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kFiles = 10000;
constexpr int kDirs = 100;
constexpr size_t kBatch = 50;

struct Contents {
  std::vector<std::string> bytes;
  std::vector<ContentToPlace> items;
};

Contents makeContents() {
  Contents c;
  std::mt19937_64 rng(42);
  c.bytes.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string content(1024 + rng() % (7 * 1024 + 1), '\0');
    for (char& ch : content) ch = static_cast<char>(rng());
    c.bytes.push_back(std::move(content));
  }
  for (int i = 0; i < kFiles; ++i) {
    // The files of a directory follow each other, as a tree's listing has them.
    c.items.push_back({.syncPath = fmt::format("/d{}/f{}.bin", i / (kFiles / kDirs), i),
                       .content = c.bytes[i],
                       .expectedHash = sha256Hex(c.bytes[i])});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work =
      bench::workDirectory(argc > 1 ? argv[1] : nullptr, "quorvel-placement-bench-");
  if (work.empty()) return 1;
  std::printf("data in %s\n", work.c_str());
  const Contents contents = makeContents();
  const std::span<const ContentToPlace> items(contents.items);

  const Measured m = bestOf(3, [&] {
    // Each run is a child process of its own, and places into a new directory.
    const std::string sync = fmt::format("{}/sync{}", work, ::getpid());
    fs::create_directories(sync);
    return timeIt([&] {
      for (size_t at = 0; at < items.size(); at += kBatch) {
        for (const PlaceOutcome& o : placeContents(sync, items.subspan(at, kBatch))) {
          if (!o) {
            std::fprintf(stderr, "%s\n", o.error().error.message().c_str());
            std::abort();
          }
        }
      }
    });
  });
  std::printf("%d files of 1-8 KiB in %d directories, %zu a call\n", kFiles, kDirs, kBatch);
  std::printf("  placeContents  wall %6.3f s  %6.1f us/file  cpu %.3f s  peak %ld KiB\n", m.wall,
              m.wall / kFiles * 1e6, m.cpu, m.peakKiB);

  // The look each placement takes before a name is given (twice for a new
  // name): whether the directory is still at its path.
  constexpr int kChecks = 100000;
  const std::string sync = work + "/checked";
  auto dir = ContainedDir::open(sync, "d1/e2/f3", ContainedDir::Missing::Create, "/d1/e2/f3/x");
  if (!dir) std::abort();
  const Measured check = timeIt([&] {
    for (int i = 0; i < kChecks; ++i) {
      if (!dir->checkInPlace("/d1/e2/f3/x")) std::abort();
    }
  });
  std::printf("  checkInPlace   %6.2f us/check (%s/d1/e2/f3)\n", check.wall / kChecks * 1e6,
              sync.c_str());
  fs::remove_all(work);
  return 0;
}
