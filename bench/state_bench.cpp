// Save and load times of the state file for 100,000 synced paths (each in
// Files and in the three trees, as after a full sync: 400,000 records), with
// peak memory. Wall and CPU times are both shown: on a shared machine the
// CPU time is the steadier figure.
//
//   state_bench [paths]   (default 100000; data under $TMPDIR or /tmp)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "bench/measure.h"
#include "synccore/state/state.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

void fill(StateStore& store, int paths) {
  for (int i = 0; i < paths; ++i) {
    const std::string path = "/project" + std::to_string(i % 50) + "/src/dir" +
                             std::to_string(i % 997) + "/file-" + std::to_string(i) + ".txt";
    store.MarkSynced(path, NodeState{.Hash = sha256Hex(path),
                                     .Size = 1000 + i,
                                     .Version = i % 7 + 1,
                                     .Mtime = "2025-03-16T22:33:45+01:00"});
  }
}

void print(const char* label, const Measured& m) {
  std::printf("  %-36s wall %6.3f s  cpu %6.3f s  peak %7ld KiB\n", label, m.wall, m.cpu,
              m.peakKiB);
}

}  // namespace

int main(int argc, char** argv) {
  const int paths = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "quorvel-state-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  const Measured filled = inChild([&] {
    StateStore store(dir);
    return timeIt([&] { fill(store, paths); });
  });
  const Measured encode = bestOf(5, [&] {
    StateStore store(dir);
    fill(store, paths);
    const SyncState state = store.Snapshot();
    return timeIt([&] {
      if (encodeSyncState(state).empty()) std::abort();
    });
  });
  const Measured save = bestOf(5, [&] {
    StateStore store(dir);
    fill(store, paths);
    return timeIt([&] {
      if (!store.Save()) std::abort();
    });
  });
  const Measured load = bestOf(3, [&] {
    StateStore store(dir);
    return timeIt([&] {
      if (!store.Load()) std::abort();
    });
  });
  const auto size = fs::file_size(dir + "/.quorvel/sync_state.json");

  std::printf("state file: %d paths in files + 3 trees, %.1f MiB\n", paths,
              static_cast<double>(size) / (1 << 20));
  print("state in memory (MarkSynced each)", filled);
  print("encode to text", encode);
  print("Save (encode, write, fsync, rename)", save);
  print("Load (read, parse, decode, migrate)", load);
  fs::remove_all(dir);
  return 0;
}
