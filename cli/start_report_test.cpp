#include "cli/start_report.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(StartReportTest, LauncherReadsTheDaemonsWord) {
  struct Case {
    std::string written;  // then the write end closes
    std::optional<StartWord> started;
    std::string error;
  };
  const Case cases[] = {
      {"started\n", StartWord{.started = true}, ""},
      {"started the server cannot be reached\n",
       StartWord{.started = true, .warning = "the server cannot be reached"}, ""},
      {"failed sync engine start failed: create watcher: too many\n", std::nullopt,
       "sync engine start failed: create watcher: too many"},
      {"", std::nullopt, "daemon exited during start; see 'quorvel logs'"},
      {"star", std::nullopt, "daemon exited during start; see 'quorvel logs'"},
  };
  for (const Case& c : cases) {
    Pipe p;
    ASSERT_EQ(::write(p.fds[1], c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    p.closeWrite();
    Result<StartWord> got = awaitStartReport(p.fds[0], 10s);
    if (c.started) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.started) << c.written;
    } else {
      ASSERT_FALSE(got) << c.written;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // A daemon still starting when the wait ends.
  Pipe open;
  Result<StartWord> waited = awaitStartReport(open.fds[0], 0ms);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, StartWord{});
}

// The daemon side takes the pipe from the environment and says one thing,
// on one line, whatever it is told later.
TEST(StartReportTest, DaemonReportsOnceOnOneLine) {
  Pipe p;
  ::setenv(kStartReportFdVariable, std::to_string(p.fds[1]).c_str(), 1);
  {
    StartReport report = StartReport::fromEnvironment();
    EXPECT_EQ(::getenv(kStartReportFdVariable), nullptr);
    report.failed(Error("two\nlines"));
    report.started();
  }
  p.fds[1] = -1;  // closed by the report
  Result<StartWord> got = awaitStartReport(p.fds[0], 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "two lines");

  // A warning, on one line as well.
  Pipe warned;
  ::setenv(kStartReportFdVariable, std::to_string(warned.fds[1]).c_str(), 1);
  StartReport::fromEnvironment().started("load folders:\nrefused");
  warned.fds[1] = -1;
  got = awaitStartReport(warned.fds[0], 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StartWord{.started = true, .warning = "load folders: refused"}));

  // A variable that names no pipe is ignored: nothing is written there.
  char path[] = "/tmp/quorvel-report-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ::setenv(kStartReportFdVariable, std::to_string(file).c_str(), 1);
  {
    StartReport none = StartReport::fromEnvironment();
    none.started();
  }
  EXPECT_EQ(::getenv(kStartReportFdVariable), nullptr);
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  EXPECT_EQ(::close(file), 0);  // still open: not taken either
}

}  // namespace
}  // namespace quorvel::cli
