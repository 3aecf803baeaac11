/*
 * Runs child programs for tests in two ways. runProcess feeds a child its input and collects both
 * output streams through pipes, returning once they close or the time is up; a Process keeps
 * running in the background and writes to files that can be read meanwhile. Both prepare a
 * ChildExec before the fork and hand it to execChild. A Process stores its exit status in exit_
 * when wait first collects it, because the system gives that status out only once; running,
 * waitForOutput and the destructor all go through wait.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"

extern char** environ;

namespace quorvel::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Applies the changes in order to a copy of this process's environment: "NAME=value" replaces the
// variable, a bare "NAME" removes it. Of two changes to one name, the later wins.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    // Without a '=', eq is npos and substr takes the whole string as the name. The comparison
    // below includes the '=', so changing HOME leaves HOMEDIR alone.
    const std::string name = change.substr(0, eq);
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. execve
// finds the end of the list by the closing null.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before the fork: the child of a process
// with threads may only make async-signal-safe calls until it executes (a
// lock that another thread held at the fork, malloc's among them, is never
// released in the child).
struct ChildExec {
  ChildExec(const std::vector<std::string>& argvIn, const ProcessOptions& options)
      : argv(argvIn), env(childEnvironment(options.env)), cwd(options.cwd) {
    // cargv and cenv point into this object's argv and env; a copy of the object would still point
    // into the original.
    cargv = cStrings(argv);
    cenv = cStrings(env);
  }

  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<char*> cargv;
  std::vector<char*> cenv;
};

// In the child after fork: wires the descriptors and executes.
[[noreturn]] void execChild(const ChildExec& c, int in, int out, int err) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::setpgid(0, 0);
  if (!c.cwd.empty() && ::chdir(c.cwd.c_str()) != 0) ::_exit(127);
  ::execve(c.cargv[0], c.cargv.data(), c.cenv.data());
  ::_exit(127);
}

// Death by a signal gives -1, which no normal exit (0 to 255) can give.
int decodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// On a timeout the result has exit code -1 and keeps the output read so far.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    return {};
  }
  const ChildExec exec(argv, options);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(exec, inPipe[0], outPipe[1], errPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  ProcessResult result;
  std::string_view pending = options.input;
  int inFd = inPipe[1];
  // With no input the pipe is closed at once, so the child reads end of file. Otherwise writes
  // must not block: a child stuck on a full output pipe would never get to read the rest of its
  // input.
  if (pending.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = Clock::now() + options.timeout;
  int openOut = 2;
  bool timedOut = false;
  ::signal(SIGPIPE, SIG_IGN);
  while (openOut > 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outPipe[0] >= 0) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errPipe[0] >= 0) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // After an interrupted poll, every revents is still 0, so the loop below does nothing and the
    // next round works out the time left anew.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, pending.data(), pending.size());
        // If write takes 65536 of 100000 bytes, 34464 stay pending for a later round.
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 || pending.empty()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == outPipe[0] ? outPipe[0] : errPipe[0]) = -1;
        --openOut;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outPipe[0] >= 0) ::close(outPipe[0]);
  if (errPipe[0] >= 0) ::close(errPipe[0]);
  // The negative pid addresses the process group that execChild set up, so programs the child
  // started within it die too.
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = timedOut ? -1 : decodeStatus(status);
  return result;
}

// Output goes to files, not pipes, so the child cannot stall when nobody reads it.
Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  char tmpl[] = "/tmp/quorvel-proc-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  outPath_ = dir + "/out";
  errPath_ = dir + "/err";
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const ChildExec exec(argv, options);
  pid_ = ::fork();
  if (pid_ == 0) execChild(exec, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

Process::~Process() {
  // Asking running first avoids signalling a pid already collected, which the system may have
  // given to another process.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(outPath_).parent_path(), ec);
}

void Process::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    // The status is asked for before the deadline is checked, so a timeout of 0 still makes one
    // check.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = decodeStatus(status);
      break;
    }
    if (r < 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_;
}

bool Process::running() {
  // After a failed fork pid_ is -1, which waitpid would take to mean any child of this process.
  return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

std::string Process::out() const {
  return slurp(outPath_);
}
std::string Process::err() const {
  return slurp(errPath_);
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // The child may have written the text between the read above and its end, so its output is
    // read once more.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The state letter follows the program name, which may itself contain parentheses: in "42 (a) b)
  // Z 1" only the last ')' leads to the Z.
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z') {
    return false;
  }
  // A killed process's first thread is a zombie as soon as it ends, while
  // others may still be finishing a system call (a flush of the disk, say)
  // and hold its files and locks: it is gone once it is its only thread.
  auto status = readFile(fmt::format("/proc/{}/status", pid));
  if (!status) return true;
  const size_t threads = status->find("\nThreads:");
  // The 9 skips "\nThreads:", and atoi passes over the blank before the number.
  return threads == std::string::npos || std::atoi(status->c_str() + threads + 9) <= 1;
}

std::vector<std::string> isolatedEnv(const std::string& home) {
  // Names without '=' are removals for childEnvironment, so proxy and log settings of the caller
  // do not reach the child.
  return {"HOME=" + home, "http_proxy", "https_proxy", "HTTP_PROXY",
          "HTTPS_PROXY",  "all_proxy",  "ALL_PROXY",   "QUORVEL_LOG_LEVEL"};
}

}  // namespace quorvel::testutil
