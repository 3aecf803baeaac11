/*
 * Exercises the activity log against real files in a temporary directory: records written by two
 * logs in turn must read back unchanged, a small bound must leave an unbroken run of the newest
 * records, and damaged lines must be passed over. The tests write through add() and flush() or
 * place raw text, then check the result with readActivity.
 */
#include "synccore/state/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

// The number goes into both path and size, so a record read back shows its place in the sequence.
ActivityRecord record(int i) {
  return {.time = "2027-01-04T11:00:00Z",
          .direction = i % 2 ? "down" : "up",
          .path = "/f" + std::to_string(i),
          .size = i};
}

std::vector<std::string> pathsOf(const std::vector<ActivityRecord>& records) {
  std::vector<std::string> out;
  for (const ActivityRecord& r : records) out.push_back(r.path);
  return out;
}

TEST(ActivityLogTest, AppendsAcrossLogsAndReadsBackEveryField) {
  testutil::TempDir dir;
  // Quotes and a non-ASCII letter check the escaping, and the +01:00 offset checks that the time
  // is kept as text, not normalized.
  const ActivityRecord move{.time = "2027-01-04T12:00:00+01:00",
                            .direction = "move",
                            .path = "/new \"name\" é.txt",
                            .size = 12,
                            .from = "/old.txt"};
  {
    ActivityLog log(dir.path());  // the state folder does not exist yet
    log.add(record(1));
    log.add(move);
    ASSERT_TRUE(log.flush());
    EXPECT_FALSE(log.pending());
    ASSERT_TRUE(log.flush());  // nothing kept: nothing written
  }
  // A second log on the same directory has to append after the existing lines, not replace them.
  ActivityLog again(dir.path());
  again.add(record(2));
  ASSERT_TRUE(again.flush());
  const auto read = readActivity(activityFilePath(dir.path()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<ActivityRecord>{record(1), move, record(2)}));
}

TEST(ActivityLogTest, PastTheBoundKeepsTheNewestHalf) {
  struct Case {
    const char* name;
    ActivityBound bound;
    int records;  // written one flush each
    size_t atMost;
  };
  // By records: the file drops to 5 at the 11th, 17th and 23rd flush and ends with 7. By bytes: a
  // line takes 71 to 75 bytes, so 8 fit into 600 and the ninth forces a rewrite that keeps 4,
  // under the 300 allowed.
  for (const Case& c : {Case{"records", {.maxBytes = 1 << 20, .maxRecords = 10}, 25, 10},
                        Case{"bytes", {.maxBytes = 600, .maxRecords = 10000}, 40, 10}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ActivityLog log(dir.path(), c.bound);
    for (int i = 0; i < c.records; ++i) {
      log.add(record(i));
      ASSERT_TRUE(log.flush());
    }
    const auto read = readActivity(activityFilePath(dir.path()));
    ASSERT_TRUE(read);
    ASSERT_FALSE(read->empty());
    EXPECT_LE(read->size(), c.atMost);
    EXPECT_LE(std::filesystem::file_size(activityFilePath(dir.path())), c.bound.maxBytes);
    // The newest, in order, end to end.
    const std::vector<std::string> paths = pathsOf(*read);
    for (size_t i = 0; i < paths.size(); ++i) {
      // With 7 of 25 records left, the first must be /f18 and the last /f24.
      EXPECT_EQ(paths[i], "/f" + std::to_string(c.records - paths.size() + i));
    }
    // No temporary file is left beside it.
    const std::filesystem::directory_iterator files(dir.path() + "/.quorvel");
    // The one entry is activity.jsonl itself.
    EXPECT_EQ(std::distance(files, std::filesystem::directory_iterator()), 1);
  }
}

TEST(ActivityLogTest, ReadingSkipsWhatIsNotAWholeRecord) {
  testutil::TempDir dir;
  EXPECT_TRUE(readActivity(activityFilePath(dir.path()))->empty());  // no file yet
  // Only /a and /c are whole: the others are not JSON, have a text as size, or break off without a
  // line break.
  dir.write(".quorvel/activity.jsonl",
            "{\"time\":\"t\",\"direction\":\"up\",\"path\":\"/a\",\"size\":1}\n"
            "garbage\n"
            "{\"time\":\"t\",\"direction\":\"up\",\"path\":\"/b\",\"size\":\"x\"}\n"
            "{\"time\":\"t\",\"direction\":\"down\",\"path\":\"/c\",\"size\":3}\n"
            "{\"time\":\"t\",\"direction\":\"down\",\"pa");
  const auto read = readActivity(activityFilePath(dir.path()));
  ASSERT_TRUE(read);
  EXPECT_EQ(pathsOf(*read), (std::vector<std::string>{"/a", "/c"}));
}

}  // namespace
}  // namespace quorvel
