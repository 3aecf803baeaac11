#include "synccore/local/watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "synccore/local/watcher_fixture.h"
#include "synccore/log/logger.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace watcher_testing;

TEST(InotifyParseTest, SplitsPaddedRecordsAndDropsATruncatedTail) {
  std::string bytes = rawEvent(1, IN_CREATE, 0, "a.txt") + rawEvent(-1, IN_Q_OVERFLOW) +
                      rawEvent(2, IN_MOVED_TO | IN_ISDIR, 7, "exactly16chars!!");
  bytes += rawEvent(3, IN_DELETE, 0, "cut").substr(0, 20);

  auto events = parseInotifyEvents(bytes);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].wd, 1);
  EXPECT_EQ(events[0].mask, uint32_t{IN_CREATE});
  EXPECT_EQ(events[0].name, "a.txt");
  EXPECT_EQ(events[1].wd, -1);
  EXPECT_EQ(events[1].mask, uint32_t{IN_Q_OVERFLOW});
  EXPECT_EQ(events[1].name, "");
  EXPECT_EQ(events[2].cookie, 7u);
  EXPECT_EQ(events[2].name, "exactly16chars!!");
}

TEST_F(WatcherTest, QuickWritesSettleIntoOneCallbackHalfASecondLater) {
  // Real periods: this is the behaviour users feel.
  auto watcher = startWatcher(tmp.path(), rec.callback(), FileWatcherOptions{});
  ASSERT_TRUE(watcher);
  const std::string a = tmp / "a.txt";
  const std::string b = tmp / "b.txt";
  for (int i = 0; i < 5; ++i) {
    writeNow(a, std::string(i + 1, 'a'));
    std::this_thread::sleep_for(30ms);
  }
  writeNow(b);
  const auto lastWrite = SteadyClock::now();

  ASSERT_TRUE(rec.waitFor(a));
  ASSERT_TRUE(rec.waitFor(b));
  std::this_thread::sleep_for(250ms);  // more than a tick: nothing else follows
  EXPECT_EQ(rec.count(a), 1u);
  EXPECT_EQ(rec.count(b), 1u);
  for (const Call& c : rec.calls()) {
    if (c.path != b) continue;
    // Nominally 500-700 ms; the upper bound leaves room for a busy machine.
    EXPECT_GE(c.at - lastWrite, 500ms);
    EXPECT_LT(c.at - lastWrite, 1200ms);
  }
}

TEST_F(WatcherTest, FileWrittenMoreOftenThanTheQuietPeriodNeverSettles) {
  FileWatcherOptions options;
  options.tick = 20ms;
  // Far above the gaps between the writes, which a loaded machine stretches.
  options.quietPeriod = 1s;
  auto watcher = startWatcher(tmp.path(), rec.callback(), options);
  ASSERT_TRUE(watcher);
  const std::string f = tmp / "log.txt";
  for (int i = 0; i < 12; ++i) {
    writeNow(f, std::to_string(i));
    std::this_thread::sleep_for(80ms);
  }
  EXPECT_EQ(rec.count(f), 0u) << "reported while still being written";
  ASSERT_TRUE(rec.waitFor(f));
  EXPECT_EQ(rec.count(f), 1u);
}

TEST_F(WatcherTest, ScanRulesDecideWhatIsReported) {
  makeDir(tmp / ".git");
  makeDir(tmp / ".config");
  writeNow(tmp / "plain.txt");
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);

  // Names the scan never syncs, and attribute changes: nothing.
  writeNow(tmp / ".git/index");  // would be reported if .git had a watch
  makeDir(tmp / ".git/refs");
  makeDir(tmp / ".svn");
  writeNow(tmp / ".svn/entries");
  for (const char* name : {".DS_Store", "x.swp", "draft.tmp", "~$report.docx", "notes.txt~"}) {
    writeNow(tmp / name);
  }
  ASSERT_EQ(::chmod((tmp / "plain.txt").c_str(), 0600), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "plain.txt").c_str(), nullptr, 0), 0);
  // Dot-files and dot-directories the scan syncs: reported live.
  writeNow(tmp / ".env");
  writeNow(tmp / ".config/app.ini");
  makeDir(tmp / ".later");
  writeNow(tmp / ".later/inner.txt");
  // Events are handled in order and handed on oldest first, so once this
  // arrives anything recorded before it has arrived too.
  writeNow(tmp / "sentinel");
  ASSERT_TRUE(rec.waitFor(tmp / "sentinel"));
  ASSERT_TRUE(rec.waitFor(tmp / ".later/inner.txt"));
  std::set<std::string> got;
  for (const std::string& p : rec.paths()) got.insert(p);
  EXPECT_EQ(got, (std::set<std::string>{tmp / ".env", tmp / ".config/app.ini", tmp / ".later",
                                        tmp / ".later/inner.txt", tmp / "sentinel"}));
}

TEST_F(WatcherTest, NamesThatAreNotUtf8AreSkippedWithOneWarningEach) {
  makeDir(tmp / "old\xff");
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);
  log::Capture logs(log::Level::Warn);
  for (int i = 0; i < 3; ++i) writeNow(tmp / "caf\xe9.txt", std::to_string(i));
  writeNow(tmp / "old\xff/inner.txt");  // would be reported if the directory had a watch
  makeDir(tmp / "new\xfe");
  writeNow(tmp / "new\xfe/inner.txt");
  writeNow(tmp / "sentinel");
  ASSERT_TRUE(rec.waitFor(tmp / "sentinel"));
  EXPECT_EQ(rec.paths(), std::vector<std::string>{tmp / "sentinel"});
  std::map<std::string, int> warned;
  for (const log::Record& r : logs.records()) ++warned[r.attr("path").value_or("")];
  EXPECT_EQ(warned, (std::map<std::string, int>{{"/caf\xe9.txt", 1}, {"/new\xfe", 1}}));
}

TEST_F(WatcherTest, SyncDirectoryThatIsALinkIsWatchedThroughIt) {
  makeDir(tmp / "real/sub");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "sync").c_str()), 0);
  // A link below the sync directory is still not followed.
  makeDir(tmp / "elsewhere");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "real/out").c_str()), 0);
  auto watcher = startWatcher(tmp / "sync", rec.callback());
  ASSERT_TRUE(watcher);
  writeNow(tmp / "elsewhere/x.txt");
  writeNow(tmp / "real/a.txt");
  writeNow(tmp / "real/sub/b.txt");
  // Reported under the sync directory as given.
  ASSERT_TRUE(rec.waitFor(tmp / "sync/a.txt"));
  ASSERT_TRUE(rec.waitFor(tmp / "sync/sub/b.txt"));
  EXPECT_EQ(rec.paths().size(), 2u);
}

TEST_F(WatcherTest, DirectoriesThatCannotBeWatchedAreSkippedWithAWarning) {
  // A chain of directories deeper than the system's path limit, made one
  // level at a time as only a relative walk can.
  std::string deepest = tmp.path();
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  while (deepest.size() < 4600) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += "/" + name;
  }
  ::close(fd);
  makeDir(tmp / "shallow");

  log::Capture logs(log::Level::Warn);
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);
  const auto warned = logs.records();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_LT(warned[0].attr("path").value_or("").size(), 400u) << "the path is shortened";
  // Everything it could watch is watched.
  writeNow(tmp / "shallow/a.txt");
  EXPECT_TRUE(rec.waitFor(tmp / "shallow/a.txt"));
}

TEST_F(WatcherTest, SyncDirectoryNamedLikeASkippedDirectoryGetsNoWatches) {
  for (const std::string name : {".git", ".git/"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    makeDir(dir / ".git/sub");
    Recorder calls;
    auto watcher = startWatcher(dir / name, calls.callback());
    ASSERT_TRUE(watcher);
    writeNow(dir / ".git/a.txt");
    writeNow(dir / ".git/sub/b.txt");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(calls.paths().empty());
  }
  // Any other dot name is watched, as the scan syncs it.
  makeDir(tmp / ".sync");
  auto watcher = startWatcher(tmp / ".sync", rec.callback());
  ASSERT_TRUE(watcher);
  writeNow(tmp / ".sync/a.txt");
  EXPECT_TRUE(rec.waitFor(tmp / ".sync/a.txt"));
}

TEST_F(WatcherTest, NewAndMovedDirectoriesAreWatched) {
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);

  // A new directory is reported, and a file created in it afterwards too.
  makeDir(tmp / "d");
  ASSERT_TRUE(rec.waitFor(tmp / "d"));
  writeNow(tmp / "d/f.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "d/f.txt"));

  // A whole chain created at once: every level gets its watch.
  makeDir(tmp / "a/b/c");
  ASSERT_TRUE(rec.waitFor(tmp / "a"));
  writeNow(tmp / "a/b/c/deep.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "a/b/c/deep.txt"));

  // A directory moved in is reported with the files it brings (they got no
  // event of their own), and it is watched from then on.
  TempDir outside;
  outside.write("m/inner.txt", "x");
  outside.write("m/deeper/more.txt", "x");
  outside.write("m/.hidden", "x");
  outside.write("m/x.swp", "x");
  renamePath(outside / "m", tmp / "m");
  ASSERT_TRUE(rec.waitFor(tmp / "m"));
  ASSERT_TRUE(rec.waitFor(tmp / "m/inner.txt"));
  ASSERT_TRUE(rec.waitFor(tmp / "m/deeper/more.txt"));
  ASSERT_TRUE(rec.waitFor(tmp / "m/.hidden"));
  EXPECT_EQ(rec.count(tmp / "m/x.swp"), 0u);
  writeNow(tmp / "m/inner.txt", "y");
  ASSERT_TRUE(rec.waitFor(tmp / "m/inner.txt", 2));

  // A directory renamed inside the tree reports changes under its new name.
  renamePath(tmp / "d", tmp / "e");
  ASSERT_TRUE(rec.waitFor(tmp / "e"));
  EXPECT_EQ(rec.count(tmp / "d"), 2u);
  writeNow(tmp / "e/g.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "e/g.txt"));
  EXPECT_EQ(rec.count(tmp / "d/g.txt"), 0u);
}

TEST_F(WatcherTest, DeletionsAndBothEndsOfARenameAreReported) {
  makeDir(tmp / "sub");
  writeNow(tmp / "gone.txt");
  writeNow(tmp / "sub/old.txt");
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);

  ASSERT_EQ(::unlink((tmp / "gone.txt").c_str()), 0);
  renamePath(tmp / "sub/old.txt", tmp / "new.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "gone.txt"));
  ASSERT_TRUE(rec.waitFor(tmp / "sub/old.txt"));
  ASSERT_TRUE(rec.waitFor(tmp / "new.txt"));

  // A deleted directory is reported under its name, and its watch goes away
  // with it without confusing later events.
  ASSERT_EQ(::rmdir((tmp / "sub").c_str()), 0);
  ASSERT_TRUE(rec.waitFor(tmp / "sub"));
  makeDir(tmp / "sub");
  ASSERT_TRUE(rec.waitFor(tmp / "sub", 2));
  writeNow(tmp / "sub/again.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "sub/again.txt"));
}

// A file renamed or linked onto its name and left alone is told apart from
// one written or created under its name, also when the write follows the
// rename within the quiet period.
TEST_F(WatcherTest, TakingTheNameAloneIsToldApart) {
  for (const char* name : {"a", "b", "c", "d"}) writeNow(tmp / (std::string(name) + ".src"));
  writeNow(tmp / "replaced.txt", "old");
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);

  renamePath(tmp / "a.src", tmp / "moved.txt");
  renamePath(tmp / "b.src", tmp / "replaced.txt");
  renamePath(tmp / "c.src", tmp / "moved-then-written.txt");
  writeNow(tmp / "moved-then-written.txt", "edit");
  writeNow(tmp / "written.txt");
  ASSERT_EQ(::link((tmp / "d.src").c_str(), (tmp / "linked.txt").c_str()), 0);
  const int created = ::open((tmp / "created.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  const auto kindOf = [&](const std::string& path) {
    EXPECT_TRUE(rec.waitFor(path)) << path;
    for (const Call& c : rec.calls()) {
      if (c.path == path) return c.kind;
    }
    return ChangeKind::Any;
  };
  EXPECT_EQ(kindOf(tmp / "moved.txt"), ChangeKind::NameOnly);
  EXPECT_EQ(kindOf(tmp / "replaced.txt"), ChangeKind::NameOnly);
  EXPECT_EQ(kindOf(tmp / "moved-then-written.txt"), ChangeKind::Any);
  EXPECT_EQ(kindOf(tmp / "written.txt"), ChangeKind::Any);
  EXPECT_EQ(kindOf(tmp / "linked.txt"), ChangeKind::NameOnly);
  EXPECT_EQ(kindOf(tmp / "created.txt"), ChangeKind::Any);
  EXPECT_EQ(kindOf(tmp / "a.src"), ChangeKind::Any);  // renamed away
}

TEST_F(WatcherTest, StopJoinsBothThreadsAndNothingFollows) {
  const size_t before = threadCount();
  auto watcher = startWatcher(tmp.path(), rec.callback());
  ASSERT_TRUE(watcher);
  EXPECT_EQ(threadCount(), before + 2);
  EXPECT_FALSE(watcher->Start().has_value()) << "a watcher starts once";

  watcher->Stop();
  EXPECT_EQ(threadCount(), before);
  writeNow(tmp / "late.txt");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rec.paths().empty());
  watcher->Stop();  // a second stop is harmless
}

TEST_F(WatcherTest, StopWaitsForTheCallbackAndHandsOnTheRestOfItsBatch) {
  writeNow(tmp / "from.txt");
  std::atomic<bool> stopping{false};
  std::atomic<int> finished{0};
  FileWatcherOptions options;
  options.tick = 300ms;
  options.quietPeriod = 10ms;
  auto watcher = startWatcher(
      tmp.path(),
      [&](const std::string& path, ChangeKind) {
        rec.add(path);
        if (finished == 0) {
          while (!stopping) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(50ms);  // Stop is waiting for us by now
        }
        ++finished;
      },
      options);
  ASSERT_TRUE(watcher);

  // The ticks start with the first event after an idle spell, so both ends
  // of the rename settle by the first tick and are handed on together.
  renamePath(tmp / "from.txt", tmp / "to.txt");
  const auto deadline = SteadyClock::now() + kSettle;
  while (rec.calls().empty() && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rec.calls().size(), 1u);
  stopping = true;
  watcher->Stop();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(rec.count(tmp / "from.txt"), 1u);
  EXPECT_EQ(rec.count(tmp / "to.txt"), 1u);
}

TEST_F(WatcherTest, StopFromInsideTheCallbackDoesNotDeadlock) {
  const size_t before = threadCount();
  std::unique_ptr<FileWatcher> watcher;
  std::atomic<bool> returned{false};
  auto created = NewFileWatcher(
      tmp.path(),
      [&](const std::string& path, ChangeKind) {
        watcher->Stop();
        rec.add(path);
        returned = true;
      },
      fastOptions());
  ASSERT_TRUE(created.has_value());
  watcher = std::move(*created);
  ASSERT_TRUE(watcher->Start().has_value());

  writeNow(tmp / "a.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "a.txt"));
  while (!returned) std::this_thread::sleep_for(1ms);
  watcher.reset();
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace quorvel
