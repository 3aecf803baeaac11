// Live sync benchmark (run by hand; not part of the test suite).
//
//   live_bench [--edits N] [--idle-seconds S]
//
// Two daemons (the real quorvel binary, each with a HOME of its own) on one
// reference server in this process, through the end-to-end harness:
//   1. N edits (default 100) of one file on A, one after another; for each,
//      the time from the end of the local write until B's copy holds exactly
//      the new content. Reports median, 99th percentile, min and max. The
//      daemons' 500 ms quiet period is the floor.
//   2. The CPU time (user + system, from /proc/<pid>/stat) each daemon uses
//      while idle for S seconds (default 60).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "bench/edit_latency.h"
#include "e2e/cluster.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "live_bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  int edits = 100;
  int idleSeconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--edits")
      edits = std::atoi(argv[i + 1]);
    else if (flag == "--idle-seconds")
      idleSeconds = std::atoi(argv[i + 1]);
    else
      die("unknown flag " + flag);
  }

  auto cluster = must(e2e::Cluster::Create({.clients = 2}), "create cluster");
  e2e::Client& a = cluster->client(0);
  e2e::Client& b = cluster->client(1);
  must(makeDirs(a.syncDir(), 0700), "make sync dir");
  must(writeFile(a.local("/bench.txt"), "start\n", 0644), "write");
  must(cluster->startAll(), "start daemons");

  std::vector<double> latencies;
  for (int i = 0; i < edits; ++i) {
    const std::string content = fmt::format("edit {} of the live benchmark\n{}\n", i,
                                            std::string(static_cast<size_t>(i % 7) * 100, 'x'));
    const auto seconds = must(
        bench::editArrival(a.local("/bench.txt"), b.local("/bench.txt"), content, 60s), "edit");
    if (!seconds) die(fmt::format("edit {} never arrived", i));
    latencies.push_back(*seconds);
    // Let both sides finish what the edit set off (B's watcher sees the
    // download, A hears its own upload) before the next one.
    std::this_thread::sleep_for(300ms);
  }
  fmt::print("write on A -> complete on B: {}, p99 {:.3f} s\n", bench::describeLatencies(latencies),
             bench::percentile(latencies, 0.99));

  std::this_thread::sleep_for(2s);
  const auto cpuA0 = must(a.cpuTime(), "cpu A"), cpuB0 = must(b.cpuTime(), "cpu B");
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto cpuA1 = must(a.cpuTime(), "cpu A"), cpuB1 = must(b.cpuTime(), "cpu B");
  fmt::print("idle CPU over {} s: A {} ms, B {} ms\n", idleSeconds,
             std::chrono::duration_cast<std::chrono::milliseconds>(cpuA1 - cpuA0).count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(cpuB1 - cpuB0).count());
  must(a.stop(), "stop A");
  must(b.stop(), "stop B");
  return 0;
}
