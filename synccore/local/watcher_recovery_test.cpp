// The watcher when its kernel instance fails or loses events: it rescans,
// asks for a catch-up and keeps watching.
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "synccore/local/watcher.h"
#include "synccore/local/watcher_fixture.h"
#include "synccore/log/logger.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace watcher_testing;

TEST_F(WatcherTest, QueueOverflowIsLoggedRescannedAndReportedOnTheCallbackThread) {
  std::mutex mu;
  std::vector<std::thread::id> overflowThreads;  // guarded by mu
  FileWatcherOptions options = fastOptions();
  options.onOverflow = [&] {
    std::lock_guard lock(mu);
    overflowThreads.push_back(std::this_thread::get_id());
  };
  auto watcher = startWatcher(tmp.path(), rec.callback(), options);
  ASSERT_TRUE(watcher);
  writeNow(tmp / "before.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "before.txt"));

  // Make the watcher lose track of the root's watch (the first descriptor
  // of a fresh instance is 1), as if the events that set it up were lost.
  watcher->TEST_injectRawEvents(rawEvent(1, IN_IGNORED));
  writeNow(tmp / "lost.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(tmp / "lost.txt"), 0u);

  testing::internal::CaptureStderr();
  watcher->TEST_injectRawEvents(rawEvent(-1, IN_Q_OVERFLOW));
  const auto deadline = SteadyClock::now() + kSettle;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!overflowThreads.empty() || SteadyClock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("msg=\"watcher error: inotify event queue overflowed"), std::string::npos)
      << logged;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(overflowThreads.size(), 1u);
    EXPECT_EQ(overflowThreads[0], rec.calls().front().thread);
  }

  // The rescan restored the root's watch.
  writeNow(tmp / "after.txt");
  ASSERT_TRUE(rec.waitFor(tmp / "after.txt"));
}

// Polls until pred holds or the time is up.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kSettle) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A kernel instance that fails is replaced, the whole tree is watched again,
// and the owner is asked to catch up with what was lost; a failure again
// before any event came is mended too.
TEST_F(WatcherTest, ReadErrorsReplaceTheInstanceAndAskForACatchUp) {
  makeDir(tmp / "sub");
  std::atomic<int> catchUps{0};
  FileWatcherOptions options = fastOptions();
  options.recoveryWait = 10ms;
  options.onOverflow = [&] { ++catchUps; };
  auto watcher = startWatcher(tmp.path(), rec.callback(), options);
  ASSERT_TRUE(watcher);

  log::Capture logs;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    watcher->TEST_injectReadError(round == 1 ? EIO : EBADF);
    ASSERT_TRUE(eventually([&] { return catchUps >= round; }));
    const std::string path = tmp / fmt::format("sub/after-{}.txt", round);
    writeNow(path);
    ASSERT_TRUE(rec.waitFor(path));
  }
  EXPECT_EQ(logs.count("watcher error: read inotify events: "), 2);
  EXPECT_EQ(catchUps, 2);
  makeDir(tmp / "new");
  writeNow(tmp / "new/inner.txt");
  EXPECT_TRUE(rec.waitFor(tmp / "new/inner.txt"));
}

// When no fresh instance can be made (the process is out of descriptors),
// the event thread keeps trying with growing waits, and asks for catch-ups
// meanwhile, so that changes still travel by the sync cycles.
TEST_F(WatcherTest, WhileNoInstanceCanBeMadeItKeepsTryingAndAsksForCatchUps) {
  makeDir(tmp / "sub");
  std::atomic<int> catchUps{0};
  FileWatcherOptions options = fastOptions();
  options.recoveryWait = 20ms;
  options.onOverflow = [&] { ++catchUps; };
  auto watcher = startWatcher(tmp.path(), rec.callback(), options);
  ASSERT_TRUE(watcher);
  log::Capture logs;

  // The process is out of descriptors until told otherwise.
  watcher->TEST_failNewInstances(std::numeric_limits<int>::max(), EMFILE);
  watcher->TEST_injectReadError(EIO);
  const bool askedWhileFailing = eventually([&] { return catchUps >= 2; });
  watcher->TEST_failNewInstances(0, 0);
  ASSERT_TRUE(askedWhileFailing);
  EXPECT_GE(logs.count("watcher error: create inotify instance: "), 2);
  ASSERT_TRUE(logs.waitFor("file watcher restarted: local changes are seen again", 10s));

  const std::string path = tmp / "sub/after.txt";
  writeNow(path);
  EXPECT_TRUE(rec.waitFor(path)) << "the tree is watched again";
}

}  // namespace
}  // namespace quorvel
