// Helpers shared by the benchmarks: time a step by wall clock and CPU
// clock, run it in a child process so that its peak memory is its own, and
// time shell commands for comparison.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::bench {

struct Measured {
  double wall = 0;   // seconds of wall time
  double cpu = 0;    // seconds of CPU time of the process (all threads)
  long peakKiB = 0;  // peak resident memory of the process that ran it
};

inline double cpuNow() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times fn() alone; set-up before the call is not counted.
template <class F>
Measured timeIt(F fn) {
  const double cpu0 = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  fn();
  Measured m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = cpuNow() - cpu0;
  return m;
}

// Runs step() (which returns its own timing) in a forked child and adds the
// child's peak memory.
template <class Step>
Measured inChild(Step step) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Measured m = step();
    const double times[2] = {m.wall, m.cpu};
    if (::write(fds[1], times, sizeof times) != sizeof times) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double times[2] = {-1, -1};
  if (::read(fds[0], times, sizeof times) != sizeof times) std::fprintf(stderr, "step failed\n");
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return Measured{times[0], times[1], ru.ru_maxrss};
}

// The best of n runs (the page cache is warm after the first); the peak
// memory is the highest seen.
template <class Step>
Measured bestOf(int n, Step step) {
  Measured best{1e100, 1e100, 0};
  for (int i = 0; i < n; ++i) {
    const Measured m = inChild(step);
    best.wall = std::min(best.wall, m.wall);
    best.cpu = std::min(best.cpu, m.cpu);
    best.peakKiB = std::max(best.peakKiB, m.peakKiB);
  }
  return best;
}

// Wall time of a shell command, which must succeed.
inline double timeCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvel::bench
