// The version store against a real sync directory: what keep() takes, what
// the index says, and which versions pruning lets go, on a fake clock.
#include "synccore/local/version_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Each test has its own sync directory and a clock that moves only when told to. keepFile derives
// the hash from the content, so "old" is recorded as "h-old".
class VersionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set(std::chrono::system_clock::time_point(hours(24 * 20000))); }

  // Writes name with content in the sync directory and keeps it.
  void keepFile(VersionStore& store, const std::string& name, const std::string& content,
                VersionReason reason = VersionReason::Download) {
    ASSERT_TRUE(writeFile((sync_ / name), content, 0644));
    auto dir = ContainedDir::open(sync_.path(), "", ContainedDir::Missing::Fail, "/");
    ASSERT_TRUE(dir) << dir.error().message();
    auto kept = store.keep(*dir, name, "/" + name, "h-" + content, "new", reason);
    ASSERT_TRUE(kept) << kept.error().message();
  }
  // Reads the index from disk, not the store's memory, so it also shows whether pruning rewrote
  // the file. Each listed version must have a readable stored file.
  std::vector<std::string> keptPaths() {
    auto records = readVersionIndex(sync_.path());
    EXPECT_TRUE(records);
    std::vector<std::string> paths;
    for (const VersionRecord& r : *records) {
      paths.push_back(r.path);
      auto content = readFile(joinPath(versionStoreDir(sync_.path()), r.stored));
      EXPECT_TRUE(content) << r.path << " is in the index but not in the store";
    }
    return paths;
  }

  testutil::TempDir sync_;
  FakeClock clock_;
};

TEST_F(VersionStoreTest, KeepsTheFileAsItWasWithItsRecord) {
  VersionStore store(sync_.path(), {}, clock_);
  keepFile(store, "a.txt", "old", VersionReason::Deleted);
  // The file's name goes on to other content; the version keeps the old.
  ASSERT_TRUE(writeFileAtomic((sync_ / "a.txt"), "replacement"));
  auto records = readVersionIndex(sync_.path());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const VersionRecord& r = (*records)[0];
  EXPECT_EQ(r.path, "/a.txt");
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(r.hash, "h-old");
  EXPECT_EQ(r.reason, VersionReason::Deleted);
  EXPECT_EQ(r.replacedBy, "new");
  EXPECT_EQ(r.timeMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
                .count());
  EXPECT_EQ(*readFile(joinPath(versionStoreDir(sync_.path()), r.stored)), "old");
  // A second store over the same directory reads what the first wrote.
  VersionStore again(sync_.path(), {}, clock_);
  // The comparison covers every field of the record, so this checks the whole round trip through
  // the index line.
  EXPECT_EQ(*again.records(), *records);
}

// The total goes 4, 8, then 12, which exceeds 10 and costs "/1"; the fourth keep reaches 12 again
// and costs "/2". Four hours are far below the default age limit, so only the size bound acts
// here.
TEST_F(VersionStoreTest, TheOldestGoFirstWhenTheSizeBoundIsExceeded) {
  VersionStore store(sync_.path(), {.maxBytes = 10}, clock_);
  for (const char* name : {"1", "2", "3", "4"}) {
    keepFile(store, name, "abcd");  // 4 bytes each
    clock_.advance(hours(1));
  }
  EXPECT_EQ(keptPaths(), (std::vector<std::string>{"/3", "/4"}));
  EXPECT_EQ(fs::exists(joinPath(versionStoreDir(sync_.path()), "index.jsonl")), true);
  // The files of the pruned versions are gone with their records.
  size_t files = 0;
  // Counts everything but the index, so a stored file left behind without a record would show up
  // as a third.
  for (const auto& e : fs::directory_iterator(versionStoreDir(sync_.path()))) {
    files += e.path().filename() != "index.jsonl";
  }
  EXPECT_EQ(files, 2u);
}

// At the second keep "old" is 47 hours old, within the limit of 48. At the third it is 49 hours
// old and goes, while "newer" is only 2 hours old and stays. Three bytes are far from the bound of
// 1000, so only age acts.
TEST_F(VersionStoreTest, VersionsOlderThanTheAgeLimitGoAtTheNextKeep) {
  VersionStore store(sync_.path(), {.maxAge = hours(48), .maxBytes = 1000}, clock_);
  keepFile(store, "old", "x");
  clock_.advance(hours(47));
  keepFile(store, "newer", "y");
  EXPECT_EQ(keptPaths(), (std::vector<std::string>{"/old", "/newer"}));
  clock_.advance(hours(2));
  keepFile(store, "newest", "z");
  EXPECT_EQ(keptPaths(), (std::vector<std::string>{"/newer", "/newest"}));
}

TEST_F(VersionStoreTest, ABoundOfZeroKeepsNothingAndAMissingFileIsNoFailure) {
  VersionStore off(sync_.path(), {.maxBytes = 0}, clock_);
  EXPECT_FALSE(off.enabled());
  keepFile(off, "a", "content");
  // keep() returned before loading, which is what would have made the directory.
  EXPECT_FALSE(fs::exists(versionStoreDir(sync_.path())));

  VersionStore on(sync_.path(), {}, clock_);
  auto dir = ContainedDir::open(sync_.path(), "", ContainedDir::Missing::Fail, "/");
  ASSERT_TRUE(dir);
  // The look-up of the name fails before the store is loaded, so there is no index either, and
  // keptPaths() reads that as an empty list.
  EXPECT_TRUE(on.keep(*dir, "absent", "/absent", "", "", VersionReason::Deleted));
  EXPECT_TRUE(keptPaths().empty());
}

// The appended text holds two bad records. The first is a complete line, but its stored name
// contains a slash, so parseLine refuses it; the second has no line break at its end, so
// completeLines does not pass it on. The good line before them must still be read.
TEST_F(VersionStoreTest, TheIndexSkipsALineBeingWrittenAndOneThatNamesAPath) {
  VersionStore store(sync_.path(), {}, clock_);
  keepFile(store, "a", "1");
  const std::string index = joinPath(versionStoreDir(sync_.path()), "index.jsonl");
  ASSERT_TRUE(appendToFile(index,
                           R"({"path":"/b","stored":"../../x","time":1,"size":1,"hash":"",)"
                           R"("reason":"deleted","replaced_by":""})"
                           "\n{\"path\":\"/c\",\"sto",
                           0600));
  EXPECT_EQ(keptPaths(), (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace quorvel
