// Running programs from tests: the quorvel binary for command-line behaviour,
// daemons and servers in the background.
//
// Environment entries given as "NAME=value" are set for the child and "NAME"
// alone removes the variable; everything else is inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testutil {

struct ProcessOptions {
  std::vector<std::string> env;
  std::string cwd;
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child running in the background with its output in files. The destructor
// kills it with SIGKILL if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; the exit code, or nullopt on timeout. -1 when it was
  // ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`; false on timeout or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string outPath_, errPath_;
};

// Whether a process has ended. A detached daemon is nobody's child in a
// test, so it may linger as a zombie until something reaps it; a zombie
// counts as ended once none of its threads runs any more (until then its
// files, and the daemon's lock, are still held).
bool processGone(pid_t pid);

// The environment for the quorvel binary in a test: HOME set, proxies unset.
std::vector<std::string> isolatedEnv(const std::string& home);

}  // namespace quorvel::testutil
