/*
 * Starts the daemon as a child process and learns its progress from outside: LogFollower counts
 * two marker texts in the daemon's log, and waitForCycle() polls those counts together with the
 * state of the process. The follower is set up before the launch, so records left in the log by an
 * earlier run are not counted. CPU time and peak memory come from /proc and can be read only while
 * the process exists.
 */
#include "bench/daemon_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace quorvel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The order in which the constructor passes these two matters: waitForCycle() reads the first as
// seen[0] and the second as seen[1].
constexpr const char* kCycleComplete = "msg=\"sync cycle complete\"";
constexpr const char* kInitialSyncError = "Initial sync error";

std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

// ---- LogFollower ------------------------------------------------------------

LogFollower::LogFollower(std::string path, std::vector<std::string> texts)
    : path_(std::move(path)), texts_(std::move(texts)), counts_(texts_.size(), 0) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // Not an error: poll() opens the file once it appears and reads it from the start.
  if (fd_ < 0) return;
  struct stat st {};
  ::fstat(fd_, &st);
  inode_ = st.st_ino;
  ::lseek(fd_, 0, SEEK_END);
}

LogFollower::~LogFollower() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFollower::scan(const std::string& text) {
  const std::string all = carry_ + text;
  for (size_t i = 0; i < texts_.size(); ++i) {
    const std::string& t = texts_[i];
    for (size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) {
      // Matches that lie wholly inside the carry were counted before.
      if (at + t.size() > carry_.size()) ++counts_[i];
    }
  }
  size_t longest = 1;
  for (const auto& t : texts_) longest = std::max(longest, t.size());
  // One byte less than the longest text is enough to complete any split match. With markers of 25
  // and 18 bytes that is 24 bytes, so the shorter one can lie whole in the carry, which is why the
  // loop above checks where a match ends.
  carry_ = all.size() < longest ? all : all.substr(all.size() - (longest - 1));
}

void LogFollower::drain() {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    scan(std::string(buf, static_cast<size_t>(n)));
  }
}

const std::vector<size_t>& LogFollower::poll() {
  if (fd_ >= 0) drain();
  struct stat st {};
  // stat can fail while the log has been moved away and not yet created again; the old descriptor
  // then stays open for the next call.
  if (::stat(path_.c_str(), &st) != 0 || (fd_ >= 0 && st.st_ino == inode_)) return counts_;
  // The file appeared or was rotated: finish the old one, go on in the new.
  if (fd_ >= 0) {
    // Drains again because records may have reached the old file between the first drain and the
    // stat.
    drain();
    ::close(fd_);
  }
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return counts_;
  ::fstat(fd_, &st);
  inode_ = st.st_ino;
  drain();
  return counts_;
}

// ---- /proc ------------------------------------------------------------------

Result<double> processCpuSeconds(pid_t pid) {
  auto stat = QV_TRY(readFile(fmt::format("/proc/{}/stat", pid)));
  // After the command name: state is field 3, utime and stime fields 14 and
  // 15, in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts after the last ")" because the command name may itself contain blanks or
  // brackets. With 250 and 50 ticks at 100 per second the result is 3 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Result<double> processPeakMiB(pid_t pid) {
  auto status = QV_TRY(readFile(fmt::format("/proc/{}/status", pid)));
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return fail(errorf("no VmHWM for process {}", pid));
  // The figure is in kB, so 51200 gives 50 MiB.
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// ---- DaemonRun --------------------------------------------------------------

DaemonRun::DaemonRun(std::string home)
    : home_(std::move(home)),
      log_(home_ + "/.quorvel/logs/quorvel.log", {kCycleComplete, kInitialSyncError}) {}

Result<std::unique_ptr<DaemonRun>> DaemonRun::Launch(const std::string& bin,
                                                     const std::string& home) {
  if (::access(bin.c_str(), X_OK) != 0) return fail(Error::fromErrno(bin, errno));
  std::unique_ptr<DaemonRun> run(new DaemonRun(home));
  // Taken before the process is created, so its start-up counts in elapsed().
  run->launched_ = Clock::now();
  run->process_ = std::make_unique<testutil::Process>(
      std::vector<std::string>{bin, "start", "-f"},
      testutil::ProcessOptions{.env = testutil::isolatedEnv(home), .cwd = home});
  return run;
}

DaemonRun::~DaemonRun() {
  if (process_ && process_->running()) process_->signal(SIGKILL);
}

double DaemonRun::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - launched_).count();
}

Result<std::optional<double>> DaemonRun::waitForCycle(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::vector<size_t>& seen = log_.poll();
    if (seen[0] > cyclesReported_) {
      // One poll may find several new cycles, but each call hands out one. The next call then
      // returns at once, with the time of that call rather than of the log record.
      ++cyclesReported_;
      return elapsed();
    }
    if (seen[1] > 0) {
      return fail(
          errorf("the daemon's first sync cycle failed; its output:\n{}", tail(process_->err())));
    }
    if (!process_->running()) {
      return fail(
          errorf("the daemon ended; its output:\n{}{}", process_->out(), tail(process_->err())));
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<> DaemonRun::stop(std::chrono::seconds timeout) {
  process_->signal(SIGTERM);
  const auto code = process_->wait(timeout);
  if (!code) return fail(errorf("the daemon did not end within {}s of SIGTERM", timeout.count()));
  if (*code != 0) return fail(errorf("the daemon ended with status {}", *code));
  return {};
}

}  // namespace quorvel::bench
