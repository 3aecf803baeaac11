// Crash points: a daemon killed with SIGKILL at several moments of a first
// sync of a few thousand small files (while it uploads them, and while the
// other side downloads them) and during a storm of quick edits, then started
// again. The restart must converge with nothing lost, no half-written file in
// the user's place and no ".quorvel-dl-*" or state temporary file left (the
// shared checker looks for those).
//
// CI kills at a few points; a longer sweep sets QUORVEL_E2E_CRASH_POINTS
// (kill points per first sync, default 3), QUORVEL_E2E_CRASH_FILES (files of
// the first sync, default 2000) and QUORVEL_E2E_STORM_ROUNDS (killed edit
// storms, default 3). The CI pass takes some 15 s per test in the plain
// build, so none of them carries the "large" label.
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/chaos.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class CrashPoints : public E2ETest {
 protected:
  int64_t files() const { return envInt("QUORVEL_E2E_CRASH_FILES", 2000); }
  int64_t points() const { return envInt("QUORVEL_E2E_CRASH_POINTS", 3); }

  // files() small files in 20 directories on c.
  void writeTree(Client& c) {
    for (int64_t i = 0; i < files(); ++i) {
      const std::string path = fmt::format("/tree/d{:02}/file{:05}.txt", i % 20, i);
      E2E_ASSERT_OK(rec.write(c, path, fmt::format("file {} of the first sync\n", i)));
    }
  }

  size_t serverFiles() {
    auto tree = serverTree(cluster->url(), A().token());
    return tree ? tree->size() : 0;
  }

  // Polls count() until it reaches at least n; returns what it reached. A
  // sync that ends below n (it cannot) shows up as a time-out error.
  Result<size_t> waitForCount(const std::function<size_t()>& count, size_t n,
                              const std::string& what) {
    const auto deadline = Clock::now() + cluster->options().timeout;
    for (;;) {
      const size_t now = count();
      if (now >= n) return now;
      if (Clock::now() > deadline) {
        return fail(errorf("{}: {} of {} after the time-out", what, now, n));
      }
      std::this_thread::sleep_for(30ms);
    }
  }

  // Kills c at points() moments spread over the sync that count() follows,
  // plus once right after a start, starting it again after each kill.
  void killDuringSync(Client& c, const std::function<size_t()>& count, const std::string& what) {
    // The first kill lands in the start-up: the scan, the first listing.
    std::this_thread::sleep_for(30ms);
    E2E_ASSERT_OK(c.kill(SIGKILL));
    E2E_ASSERT_OK(c.start(false));
    for (int64_t k = 1; k <= points(); ++k) {
      const auto threshold = static_cast<size_t>(files() * k / (points() + 1));
      auto reached = waitForCount(count, threshold, what);
      ASSERT_TRUE(reached) << reached.error().message();
      E2E_ASSERT_OK(c.kill(SIGKILL));
      std::cout << fmt::format("[  KILLED  ] {} at {} of {} files {}\n", c.name(), *reached,
                               files(), what)
                << std::flush;
      E2E_ASSERT_OK(c.start(false));
    }
  }
};

TEST_F(CrashPoints, FirstSyncUploadKilled) {
  ASSERT_NO_FATAL_FAILURE(writeTree(A()));
  E2E_ASSERT_OK(A().start(false));
  ASSERT_NO_FATAL_FAILURE(killDuringSync(
      A(), [&] { return serverFiles(); }, "on the server"));
  E2E_ASSERT_OK(B().start(false));
  converge();
}

// A daemon killed while downloading leaves ".quorvel-dl-*" files behind in
// its state directory; the restarted daemon must remove them, never take
// them for the user's files.
TEST_F(CrashPoints, FirstSyncDownloadKilled) {
  ASSERT_NO_FATAL_FAILURE(writeTree(A()));
  E2E_ASSERT_OK(A().start());
  auto uploaded =
      waitForCount([&] { return serverFiles(); }, static_cast<size_t>(files()), "uploaded by A");
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  E2E_ASSERT_OK(B().start(false));
  ASSERT_NO_FATAL_FAILURE(killDuringSync(
      B(), [&] { return countFiles(B().syncDir()); }, "in B's sync directory"));
  converge();
}

// Many quick edits on A's files while A's daemon runs; A is killed in the
// middle of the storm, the storm goes on a little while it is down (B edits
// some of the same files meanwhile), and A is started again.
TEST_F(CrashPoints, EditStormKilled) {
  constexpr int kFiles = 8;
  constexpr int kEdits = 150;
  const uint64_t seed = 11;
  std::cout << fmt::format("[   SEED   ] {}\n", seed) << std::flush;
  Dice dice(seed);
  for (int f = 0; f < kFiles; ++f) {
    E2E_ASSERT_OK(rec.write(A(), fmt::format("/storm/s{}.txt", f), "base\n"));
  }
  E2E_ASSERT_OK(cluster->startAll());
  const int64_t rounds = envInt("QUORVEL_E2E_STORM_ROUNDS", 3);
  for (int64_t round = 0; round < rounds; ++round) {
    const int64_t killAt = dice.between(10, kEdits - 30);
    for (int i = 0; i < kEdits; ++i) {
      const std::string path = fmt::format("/storm/s{}.txt", dice.between(0, kFiles - 1));
      E2E_ASSERT_OK(rec.write(A(), path, fmt::format("round {} edit {} on A\n", round, i)));
      if (i == killAt) {
        E2E_ASSERT_OK(A().kill(SIGKILL));
        E2E_ASSERT_OK(
            rec.write(B(), path, fmt::format("round {} edit by B while A is down\n", round)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(dice.between(0, 6)));
    }
    std::cout << fmt::format("[  KILLED  ] A at edit {} of round {}\n", killAt, round)
              << std::flush;
    E2E_ASSERT_OK(A().start(false));
    ASSERT_NO_FATAL_FAILURE(converge()) << "round " << round << ", killed at edit " << killAt;
  }
}

}  // namespace
}  // namespace quorvel::e2e
