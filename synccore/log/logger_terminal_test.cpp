// The status line a terminal keeps below the records: records never share
// its line, on a real pseudo-terminal in raw mode (no line-break
// translation, so the bytes read are the bytes written).
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "synccore/log/logger.h"

namespace quorvel::log {
namespace {

class TerminalLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{.ws_row = 24, .ws_col = 40, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::openpty(&master_, &terminal_, nullptr, nullptr, &size), 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal_, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(terminal_, TCSANOW, &mode), 0);
    ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(terminal_);
  }

  // Everything written to the terminal since the last call.
  std::string screen() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  std::string record(std::string_view msg) {
    return formatRecord(clock_.now(), Level::Info, msg, {});
  }

  int master_ = -1;
  int terminal_ = -1;
  FakeClock clock_;
};

TEST_F(TerminalLineTest, RecordsClearTheLineAndRedrawItAfter) {
  // The line on standard output and the records on standard error, both
  // the terminal, as `start -f` has them; then both on one descriptor.
  const int second = ::dup(terminal_);
  ASSERT_GE(second, 0);
  for (const int lineFd : {second, terminal_}) {
    SCOPED_TRACE(lineFd == terminal_ ? "one descriptor" : "two descriptors");
    Logger logger({.clock = &clock_, .stderrFd = terminal_});
    logger.write(record("before"));
    logger.showLine(lineFd, "Syncing: 1 of 3 files");
    logger.write(record("one"));
    logger.write(record("two"));
    logger.showLine(lineFd, "Syncing: 2 of 3 files");
    logger.showLine(lineFd, "");
    logger.write(record("after"));
    logger.showLine(lineFd, "");                                              // nothing to clear
    EXPECT_EQ(screen(), record("before") + "\r\x1b[KSyncing: 1 of 3 files" +  //
                            "\r\x1b[K" + record("one") + "Syncing: 1 of 3 files" + "\r\x1b[K" +
                            record("two") + "Syncing: 1 of 3 files" +
                            "\r\x1b[KSyncing: 2 of 3 files" + "\r\x1b[K" + record("after"));
  }
  ::close(second);
}

TEST_F(TerminalLineTest, LineIsCutToTheTerminalsWidthLessOne) {
  Logger logger({.clock = &clock_, .stderrFd = terminal_});
  const std::string wide(60, 'x');
  logger.showLine(terminal_, wide);
  logger.write(record("r"));
  EXPECT_EQ(screen(),
            "\r\x1b[K" + wide.substr(0, 39) + "\r\x1b[K" + record("r") + wide.substr(0, 39));

  // Not a terminal: no width to fit, the line stays whole.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  logger.showLine(fds[1], wide);
  char buf[128];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), static_cast<ssize_t>(wide.size() + 4));
  EXPECT_EQ(std::string(buf, wide.size() + 4), "\r\x1b[K" + wide);
  logger.showLine(fds[1], "");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quorvel::log
