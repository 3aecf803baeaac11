// Following the log: the command as a process against files written by the
// logger's rotating writer, and followLogs in this process against a writer
// thread.
#include "cli/log_follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "synccore/log/rotating_writer.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// Lines "level=<L> msg=m<i>" for i in [from, to), the level cycling through
// INFO, WARN, ERROR.
std::string records(int from, int to) {
  static const char* levels[] = {"INFO", "WARN", "ERROR"};
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("level={} msg=m{}\n", levels[i % 3], i);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FollowCommandTest : public ::testing::Test {
 protected:
  std::unique_ptr<testutil::Process> follow(std::vector<std::string> options) {
    options.insert(options.begin(), {QUORVEL_BIN, "logs"});
    return std::make_unique<testutil::Process>(
        options,
        testutil::ProcessOptions{.env = testutil::isolatedEnv(home_.path()), .cwd = work_.path()});
  }
  std::string logDir() const { return home_ / ".quorvel/logs"; }
  void append(std::string_view text) {
    std::ofstream f(logDir() + "/quorvel.log", std::ios::app | std::ios::binary);
    f << text;
  }

  testutil::TempDir home_;
  testutil::TempDir work_;
};

TEST_F(FollowCommandTest, WaitsForTheFileThenPrintsNewRecords) {
  auto follower = follow({"--level", "warn", "-f"});
  ASSERT_TRUE(follower->waitForOutput("No log file found. Waiting for logs...\n", 5s));
  home_.write(".quorvel/logs/quorvel.log", records(0, 3));
  // The follower starts at the end of the file it finds, so keep writing
  // until it shows something.
  bool seen = false;
  for (int i = 3; i < 300 && !seen; i += 3) {
    append(records(i, i + 3));
    seen = follower->waitForOutput("level=WARN", 100ms);
  }
  ASSERT_TRUE(seen) << follower->out();
  const std::string out = follower->out();
  EXPECT_EQ(out.find("INFO"), std::string::npos) << out;
  EXPECT_EQ(out.find("msg=m1\n"), std::string::npos) << out;  // older content
  EXPECT_TRUE(follower->running());
}

// The daemon's own writer rotates at its size limit: the follower goes on
// with each new file and loses no record, also those written to the old
// file just before its rename.
TEST_F(FollowCommandTest, FollowsTheLogAcrossRotations) {
  auto writer = log::newRotatingWriter(logDir(), {.maxSize = 400}).value();
  auto follower = follow({"-f"});
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ASSERT_TRUE(writer->Write(fmt::format("level=INFO msg=ready{}\n", i)));
    ready = follower->waitForOutput("msg=ready", 100ms);
  }
  ASSERT_TRUE(ready) << follower->err();

  std::vector<std::string> written;
  int rotations = 0;
  for (int k = 0; k < 60; ++k) {
    const std::string record = fmt::format("level=INFO msg=r{} {}", k, std::string(20, 'x'));
    ASSERT_TRUE(writer->Write(record + "\n"));
    written.push_back(record);
    if (writer->size() == static_cast<int64_t>(record.size() + 1)) {
      // A new file: seen there before the next rotation, which would
      // otherwise replace it between two looks.
      ++rotations;
      ASSERT_TRUE(follower->waitForOutput(fmt::format("msg=r{} ", k), 10s)) << follower->out();
    }
  }
  ASSERT_TRUE(follower->waitForOutput(fmt::format("msg=r{} ", written.size() - 1), 10s))
      << follower->out();
  ASSERT_GE(rotations, 3);

  std::vector<std::string> shown;
  for (const std::string& line : lines(follower->out())) {
    if (!line.starts_with("level=INFO msg=ready")) shown.push_back(line);
  }
  EXPECT_EQ(shown, written);
  EXPECT_TRUE(follower->running());
}

// A file cut short in place (copytruncate) is read again from its start.
TEST_F(FollowCommandTest, FollowsATruncatedFile) {
  home_.write(".quorvel/logs/quorvel.log", records(0, 30));
  auto follower = follow({"--level", "error", "-f"});
  bool ready = false;
  for (int i = 30; i < 330 && !ready; i += 3) {
    append(records(i, i + 3));
    ready = follower->waitForOutput("level=ERROR", 100ms);
  }
  ASSERT_TRUE(ready);
  const size_t before = lines(follower->out()).size();

  home_.write(".quorvel/logs/quorvel.log", "level=ERROR msg=after-cut\n");
  ASSERT_TRUE(follower->waitForOutput("msg=after-cut\n", 10s)) << follower->out();
  append("level=ERROR msg=next\n");
  ASSERT_TRUE(follower->waitForOutput("msg=next\n", 10s)) << follower->out();
  const std::vector<std::string> shown = lines(follower->out());
  EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<long>(before), shown.end()),
            (std::vector<std::string>{"level=ERROR msg=after-cut", "level=ERROR msg=next"}));
}

// In-process: a writer thread appends while followLogs runs on another.
class FollowTest : public ::testing::Test {
 protected:
  void start(std::string level) {
    thread_ = std::jthread([this, level](std::stop_token stop) {
      auto r = followLogs(level, {.path = dir_ / "quorvel.log",
                                  .print =
                                      [this](std::string_view line) {
                                        std::lock_guard lock(mu_);
                                        printed_.emplace_back(line);
                                      },
                                  .stop = stop});
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  bool waitForLines(size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (printed().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void append(std::string_view text) {
    std::ofstream f(dir_ / "quorvel.log", std::ios::app | std::ios::binary);
    f << text;
  }

  testutil::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> printed_;  // guarded by mu_
  std::jthread thread_;
};

TEST_F(FollowTest, PrintsOnlyNewMatchingLinesInOrder) {
  dir_.write("quorvel.log", records(0, 30));
  start("error");
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (int i = 30; !done; ++i) {
      append(records(i, i + 1));
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(waitForLines(10, 5s));
  done = true;
  writer.join();
  thread_.request_stop();
  thread_.join();

  const auto lines = printed();
  ASSERT_GE(lines.size(), 10u);
  int first = -1;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "level=ERROR msg=m%d", &first), 1) << lines[0];
  EXPECT_GE(first, 30);  // nothing that was in the file before
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k], fmt::format("level=ERROR msg=m{}", first + 3 * static_cast<int>(k)));
  }
}

TEST_F(FollowTest, LineWrittenInTwoPiecesIsPrintedWhole) {
  dir_.write("quorvel.log", "");
  start("warn");
  // Once a line shows, the follower is reading.
  for (int i = 0; i < 100 && printed().empty(); ++i) {
    append("level=WARN msg=ready\n");
    waitForLines(1, 50ms);
  }
  ASSERT_FALSE(printed().empty());
  const size_t ready = printed().size();
  append("level=WA");
  std::this_thread::sleep_for(300ms);  // longer than one poll
  append("RN msg=split\nlevel=WARN msg=next\n");
  ASSERT_TRUE(waitForLines(ready + 2, 5s));
  thread_.request_stop();
  thread_.join();
  const auto lines = printed();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(ready), lines.end()),
            (std::vector<std::string>{"level=WARN msg=split", "level=WARN msg=next"}));
}

}  // namespace
}  // namespace quorvel::cli
