/*
 * Runs the rotating writer against real files in temporary directories, with a fake clock that
 * makes the names of rotated files predictable. The tests set up a directory, write records
 * through the writer, then compare the names and contents left on disk with what rotation should
 * leave. Between them they cover the size limit, restarts, pruning of old files, two rotations in
 * one second, use after closing, and file modes. Limits of a few bytes let single short records
 * force a rotation.
 */
#include "synccore/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel::log {
namespace {

using namespace std::chrono_literals;

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingWriter> open(int64_t maxSize, int maxFiles = defaultMaxBackups) {
    auto w = newRotatingWriter(dir_.path(),
                               {.maxSize = maxSize, .maxFiles = maxFiles, .clock = &clock_});
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function;
    // on failure the caller gets null.
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Names in the directory, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the lists compare reliably only once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds the name with fileTimeStamp, so the expectation follows the local time zone of the
  // machine.
  std::string rotated(std::chrono::system_clock::time_point t) {
    return "quorvel.log." + fileTimeStamp(t);
  }

  testutil::TempDir dir_;
  FakeClock clock_{std::chrono::system_clock::from_time_t(1773696825)};
};

TEST_F(RotatingWriterTest, RotatesOnlyWhenRecordWouldPassTheLimit) {
  struct Case {
    size_t existing;  // bytes already in the file when the writer opens it
    size_t record;
    bool rotates;
  };
  const Case cases[] = {
      {40, 60, false},                   // exactly at the limit
      {40, 61, true},                    // one byte over
      {100, 1, true},                    // a full file
      {0, 100, false}, {0, 150, false},  // an empty file is not rotated, even for a huge record
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so a rotated file from one case cannot disturb the file
    // count of the next.
    testutil::TempDir dir;
    const std::string old(c.existing, 'o');
    if (c.existing > 0) dir.write("quorvel.log", old);
    auto w = newRotatingWriter(dir.path(), {.maxSize = 100, .clock = &clock_});
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->size(), static_cast<int64_t>(c.existing));
    const std::string record(c.record, 'r');
    ASSERT_EQ((*w)->Write(record).value(), c.record);
    const std::string label = fmt::format("{}+{}", c.existing, c.record);
    if (c.rotates) {
      EXPECT_EQ(readFile(dir / rotated(clock_.now())).value_or("<missing>"), old) << label;
      EXPECT_EQ(readFile(dir / "quorvel.log").value(), record) << label;
      // The count restarts with the new file: after 40+61 it is 61, not 101.
      EXPECT_EQ((*w)->size(), static_cast<int64_t>(c.record)) << label;
    } else {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << label;
      EXPECT_EQ(readFile(dir / "quorvel.log").value(), old + record) << label;
    }
  }
}

TEST_F(RotatingWriterTest, TenMebibyteLimitAfterRestart) {
  {
    // A sparse file 60 bytes short of the limit, left by an earlier run.
    const int fd = ::open((dir_ / "quorvel.log").c_str(), O_WRONLY | O_CREAT, 0600);
    // Sets the length to 10485700 bytes without writing them; 60 more reach the limit of 10485760
    // exactly, and the next byte must rotate.
    ASSERT_EQ(::ftruncate(fd, defaultMaxSize - 60), 0);
    ::close(fd);
  }
  auto w = newRotatingWriter(dir_.path(), {.clock = &clock_});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::string(60, 'a')));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "quorvel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, defaultMaxSize);
  EXPECT_EQ(names(), std::vector<std::string>{"quorvel.log"});

  ASSERT_TRUE((*w)->Write("b"));
  EXPECT_EQ(names(), (std::vector<std::string>{"quorvel.log", rotated(clock_.now())}));
  EXPECT_EQ(readFile(dir_ / "quorvel.log").value(), "b");
}

TEST_F(RotatingWriterTest, KeepsTheFiveNewestRotatedFiles) {
  // Each record is 9 bytes, so a second one would make 18 and pass the limit of 10: every write
  // after the first rotates.
  auto w = open(10);
  std::vector<std::string> want;
  ASSERT_TRUE(w->Write("record-0\n"));
  for (int i = 1; i <= 7; ++i) {
    // A new second for each rotation gives each file its own name; without it they would replace
    // one another.
    clock_.advance(1s);
    // Seven rotations leave five files, so those of i = 1 and 2 must be gone.
    if (i >= 3) want.push_back(rotated(clock_.now()));
    ASSERT_TRUE(w->Write(fmt::format("record-{}\n", i)));
  }
  want.insert(want.begin(), "quorvel.log");
  EXPECT_EQ(names(), want);
  // Each rotated file holds the record written before its rotation.
  for (int i = 3; i <= 7; ++i) {
    // Index 0 is quorvel.log, so the rotation of i = 3 sits at index 1 and holds record-2.
    EXPECT_EQ(readFile(dir_ / want[static_cast<size_t>(i - 2)]).value(),
              fmt::format("record-{}\n", i - 1));
  }
  EXPECT_EQ(readFile(dir_ / "quorvel.log").value(), "record-7\n");
}

TEST_F(RotatingWriterTest, SameSecondRotationReplacesTheEarlierFile) {
  auto w = open(10);
  // Each record is exactly 10 bytes and fills the file, so the second and third writes both rotate
  // under the same stamp, and the first record is lost.
  for (const char* r : {"first....\n", "second...\n", "third....\n"}) ASSERT_TRUE(w->Write(r));
  EXPECT_EQ(names(), (std::vector<std::string>{"quorvel.log", rotated(clock_.now())}));
  EXPECT_EQ(readFile(dir_ / rotated(clock_.now())).value(), "second...\n");
}

TEST_F(RotatingWriterTest, WriteAfterCloseFailsWithoutTouchingOtherFiles) {
  // The limit is far off, so no rotation can reopen the file after Close.
  auto w = open(1000);
  ASSERT_TRUE(w->Write("a\n"));
  ASSERT_TRUE(w->Close());
  // Likely to reuse the closed descriptor's number.
  const int other = ::open((dir_ / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_FALSE(w->Write("b\n"));
  // A second Close must report failure too, not close a number that may now belong to the other
  // file.
  EXPECT_FALSE(w->Close());
  ::close(other);
  EXPECT_EQ(readFile(dir_ / "other").value(), "");
  EXPECT_EQ(readFile(dir_ / "quorvel.log").value(), "a\n");
}

TEST_F(RotatingWriterTest, ModesAndDirectoryErrors) {
  auto w = newRotatingWriter(dir_ / "a/b/logs");
  ASSERT_TRUE(w);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a/b/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a/b/logs/quorvel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir_.write("file", "x");
  auto bad = newRotatingWriter(dir_ / "file/logs");
  ASSERT_FALSE(bad);
  // The message names the path component that is in the way, not the full directory asked for.
  EXPECT_EQ(bad.error().message(),
            "create log dir: mkdir " + (dir_ / "file") + ": not a directory");
}

}  // namespace
}  // namespace quorvel::log
