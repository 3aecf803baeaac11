// The state store at scale: a state of N synced paths (each in Files and in
// the three trees, as after a full sync) built, saved, loaded and walked,
// with the time, the memory each step takes and the heap the state holds.
// Wall and CPU times are both shown: on a shared machine the CPU time is
// the steadier figure. Every step runs in a child process of its own.
//
//   state_bench [--only STEP,...] [paths...]
//
// (default 10000 100000 paths; data under $TMPDIR or /tmp). STEP is one of
// mark, save, load, resave, copy, walk; --only runs those alone
// (save always runs: the others read its file), for a profiler.
//
// Columns: "peak +" is how far the resident size rose above where it stood
// when the step began (the step's own peak, from VmHWM reset before it);
// "heap" is what the allocator hands out once the step is over.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bench/measure.h"
#include "synccore/state/state.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Starts the peak resident size over from the current one.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long heapKiB() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct Figures {
  double wall = 0, cpu = 0;
  long peakRiseKiB = 0, heapKiB = 0;
};

// Times fn(), with the rise of the resident size over its start.
template <class F>
Figures measureStep(F fn) {
  const long before = statusKiB("VmRSS");
  resetPeak();
  const Measured m = timeIt(fn);
  return Figures{m.wall, m.cpu, statusKiB("VmHWM") - before, heapKiB()};
}

// Runs step() in a child; the best time of `runs`, the highest memory.
template <class Step>
Figures inChildren(int runs, Step step) {
  Figures best{1e100, 1e100, 0, 0};
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const Figures f = step();
      if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    Figures f{-1, -1, -1, -1};
    if (::read(fds[0], &f, sizeof f) != sizeof f) std::fprintf(stderr, "step failed\n");
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    best.wall = std::min(best.wall, f.wall);
    best.cpu = std::min(best.cpu, f.cpu);
    best.peakRiseKiB = std::max(best.peakRiseKiB, f.peakRiseKiB);
    best.heapKiB = std::max(best.heapKiB, f.heapKiB);
  }
  return best;
}

std::string pathOf(int i) {
  return "/project" + std::to_string(i % 50) + "/src/dir" + std::to_string(i % 997) + "/file-" +
         std::to_string(i) + ".txt";
}

NodeState nodeOf(int i) {
  return NodeState{.Hash = sha256Hex(pathOf(i)),
                   .Size = 1000 + i,
                   .Version = i % 7 + 1,
                   .Mtime = "2025-03-16T22:33:45+01:00"};
}

void fill(StateStore& store, int paths) {
  for (int i = 0; i < paths; ++i) store.MarkSynced(pathOf(i), nodeOf(i));
}

void print(const char* label, const Figures& f) {
  std::printf("  %-38s wall %7.3f s  cpu %7.3f s  peak +%8ld KiB  heap %8ld KiB\n", label, f.wall,
              f.cpu, f.peakRiseKiB, f.heapKiB);
}

// A step of the benchmark: its name for --only, its label, and how it runs
// in a child (returning its figures).
struct Step {
  const char* name;
  const char* label;
  std::function<Figures()> run;
};

void run(int paths, const std::set<std::string>& only) {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-state-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::string dir = tmpl;
  const std::string journaled = dir + "/journaled";  // a snapshot and a long journal

  const std::vector<Step> steps = {
      {"mark", "MarkSynced each (journaled)",
       [&] {
         StateStore store(dir + "/marks");
         return measureStep([&] { fill(store, paths); });
       }},
      {"save", "Save (encode, write, fsync, rename)",
       [&] {
         StateStore store(dir);
         fill(store, paths);
         return measureStep([&] {
           if (!store.Save()) std::abort();
         });
       }},
      {"load", "Load (read, decode, migrate)",
       [&] {
         StateStore store(dir);
         return measureStep([&] {
           if (!store.Load()) std::abort();
         });
       }},
      {"journal", "Load, journal of paths/4 lines",
       [&] {
         StateStore store(journaled);
         return measureStep([&] {
           if (!store.Load()) std::abort();
         });
       }},
      {"resave", "Save after Load",
       [&] {
         StateStore store(dir);
         if (!store.Load()) std::abort();
         return measureStep([&] {
           if (!store.Save()) std::abort();
         });
       }},
      {"copy", "AllSyncedFiles (a copy)",
       [&] {
         StateStore store(dir);
         if (!store.Load()) std::abort();
         NodeStateMap synced;
         Figures f = measureStep([&] { synced = store.AllSyncedFiles(); });
         if (synced.size() != static_cast<size_t>(paths)) std::abort();
         return f;
       }},
      {"walk", "ForEachSynced (no copy)",
       [&] {
         StateStore store(dir);
         if (!store.Load()) std::abort();
         int64_t bytes = 0;
         Figures f = measureStep([&] {
           store.ForEachSynced([&](const std::string&, const NodeState& n) { bytes += n.Size; });
         });
         if (bytes == 0) std::abort();
         return f;
       }},
  };
  const auto wanted = [&](const Step& s) {
    return only.empty() || only.contains(s.name) || std::string_view(s.name) == "save";
  };

  std::printf("state: %d paths in files + 3 trees\n", paths);
  for (const Step& step : steps) {
    if (!wanted(step)) continue;
    if (std::string_view(step.name) == "journal") {
      // The most a journal holds before a snapshot is due, after a save;
      // made in a child, so that the steps' processes start alike.
      inChildren(1, [&] {
        StateStore store(journaled);
        fill(store, paths);
        if (!store.Save()) std::abort();
        for (int i = 0; i < paths / 4; ++i) {
          NodeState n = nodeOf(i);
          n.Version += 1;
          store.MarkSynced(pathOf(i), n);
        }
        return Figures{};
      });
    }
    print(step.label, inChildren(std::string_view(step.name) == "mark" ? 1 : 3, step.run));
    if (std::string_view(step.name) == "save") {
      std::printf(
          "  (snapshot %.1f MiB)\n",
          static_cast<double>(fs::file_size(dir + "/.quorvel/sync_state.json")) / (1 << 20));
    }
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) only.insert(name);
    } else {
      sizes.push_back(std::atoi(arg.c_str()));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  for (int paths : sizes) run(paths, only);
  return 0;
}
