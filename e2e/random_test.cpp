// Randomized end-to-end runs: from a seed, random creates, edits, deletes
// and renames of files and directories on two clients at random moments, mixed with daemons ended
// by SIGTERM or SIGKILL and started again and with server restarts; then quiescence and the shared
// checker. The seed is printed first and a failure shows it with every operation done, so a run can
// be replayed:
//
//   QUORVEL_E2E_SEED=7 build/test/e2e/e2e_tests --gtest_filter='Random*'
//
// CI runs a few seeds with a modest number of operations; a long run sets
// QUORVEL_E2E_SEEDS (how many seeds, from QUORVEL_E2E_SEED_BASE, default 1)
// and QUORVEL_E2E_OPS (operations per seed). See the README's Tests section.
//
// In the Seeds pass each client changes only files it made itself (names
// carry the client's letter) unless QUORVEL_E2E_SHARED_PATHS=1; the
// SharedSeeds pass always lets both clients change every file, so the two
// sides race on one path and the server refuses writes and deletes based on
// a version it no longer holds.
#include <signal.h>

#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "e2e/chaos.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

constexpr int64_t kDefaultOps = 30;

// Drives one seeded run and keeps the log of what it did.
class Workload {
 public:
  Workload(Cluster& cluster, Recorder& rec, uint64_t seed, bool sharedPaths)
      : cluster_(cluster), rec_(rec), dice_(seed), sharedPaths_(sharedPaths) {}

  const std::vector<std::string>& log() const { return log_; }

  // Runs ops random operations; an error only when the harness itself
  // fails (a daemon that cannot be started, a server that cannot bind).
  Result<> run(int64_t ops) {
    for (int i = 0; i < 3; ++i) fileChange(cluster_[0], "create");
    QV_TRY(cluster_.startAll());
    note("start A, B");
    for (op_ = 0; op_ < ops; ++op_) {
      QV_TRY(step());
      const auto pause = std::chrono::milliseconds(dice_.between(0, 150));
      std::this_thread::sleep_for(pause);
    }
    // Quiescence needs a server and every daemon.
    if (!cluster_.serverRunning()) {
      QV_TRY(cluster_.startServer());
      note("end: start server");
    }
    for (size_t i = 0; i < cluster_.size(); ++i) {
      if (!cluster_[i].shouldRun()) {
        QV_TRY(cluster_[i].start(false));
        note(cluster_[i], "end: start daemon");
      }
    }
    return {};
  }

 private:
  Result<> step() {
    Client& c = cluster_[static_cast<size_t>(dice_.between(0, 1))];
    const int64_t roll = dice_.between(0, 99);
    if (roll < 27) {
      fileChange(c, "create");
    } else if (roll < 50) {
      fileChange(c, "edit");
    } else if (roll < 60) {
      fileChange(c, "delete");
    } else if (roll < 70) {
      fileChange(c, "rename");
    } else if (roll < 79) {
      directoryChange(c);
    } else if (roll < 93) {
      QV_TRY(toggleDaemon(c));
    } else {
      QV_TRY(toggleServer());
    }
    return {};
  }

  // The prefix of the names that client c makes, and may change.
  std::string owner(const Client& c) const {
    return sharedPaths_ ? std::string() : fmt::format("{}-", c.name());
  }
  bool owns(const Client& c, const std::string& path) const {
    return path.substr(path.rfind('/') + 1).starts_with(owner(c));
  }

  std::string randomDir() {
    static const std::vector<std::string> dirs = {"", "/d0", "/d1", "/d0/sub"};
    return dice_.pick(dirs);
  }

  // Content unique to this operation; now and then big enough that its
  // transfer is still running when something ends.
  std::string content(const Client& c, const std::string& path) {
    std::string text = fmt::format("{} op {} {}\n", c.name(), op_, path);
    if (dice_.chance(0.1)) {
      const size_t size = static_cast<size_t>(dice_.between(64 << 10, 512 << 10));
      while (text.size() < size) text += text;
      text.resize(size);
    }
    return text;
  }

  void fileChange(Client& c, const std::string& kind) {
    std::vector<std::string> existing;
    for (const auto& [path, hash] : c.scan().files) {
      if (owns(c, path)) existing.push_back(path);
    }
    std::string what = kind;
    if (existing.empty() && kind != "create") what = "create";
    Result<> done;
    std::string line;
    if (what == "create") {
      const std::string path =
          fmt::format("{}/{}f{}.txt", randomDir(), owner(c), dice_.between(0, 9));
      line = fmt::format("write {}", path);
      done = rec_.write(c, path, content(c, path));
    } else if (what == "edit") {
      const std::string& path = dice_.pick(existing);
      line = fmt::format("edit {}", path);
      done = rec_.write(c, path, content(c, path));
    } else if (what == "delete") {
      const std::string& path = dice_.pick(existing);
      line = fmt::format("delete {}", path);
      done = rec_.remove(c, path);
    } else {
      // A target never used before: a file the daemon places there between
      // the check and rename(2) would be overwritten without a trace.
      const std::string& from = dice_.pick(existing);
      const std::string to = fmt::format("{}/{}r{}.txt", randomDir(), owner(c), renames_++);
      line = fmt::format("rename {} -> {}", from, to);
      done = rec_.rename(c, from, to);
    }
    // The daemon may have moved the file away meanwhile: not a fault.
    if (!done) line += " (failed: " + done.error().message() + ")";
    note(c, line);
  }

  // Directories of their own ("/A-g3", with files and now and then a
  // subdirectory): made with files in them, removed with everything below,
  // or renamed to a name never used before.
  void directoryChange(Client& c) {
    const std::string prefix = "/" + owner(c) + "g";
    std::set<std::string> dirs;
    for (const auto& [path, hash] : c.scan().files) {
      if (path.starts_with(prefix)) dirs.insert(path.substr(0, path.find('/', 1)));
    }
    if (dirs.empty() || dice_.chance(0.3)) {
      std::string dir = fmt::format("{}{}", prefix, dirs_++);
      const int64_t files = dice_.between(1, 3);
      for (int64_t i = 0; i < files; ++i) {
        if (i == 2) dir += "/sub";
        const std::string path = fmt::format("{}/{}f{}.txt", dir, owner(c), i);
        const auto done = rec_.write(c, path, content(c, path));
        note(c, fmt::format("write {}{}", path,
                            done ? "" : " (failed: " + done.error().message() + ")"));
      }
      return;
    }
    const std::string from = dice_.pick(std::vector<std::string>(dirs.begin(), dirs.end()));
    std::string line;
    Result<> done;
    if (dice_.chance(0.5)) {
      line = fmt::format("delete directory {}", from);
      done = rec_.remove(c, from);
    } else {
      const std::string to = fmt::format("{}{}", prefix, dirs_++);
      line = fmt::format("rename directory {} -> {}", from, to);
      done = rec_.rename(c, from, to);
    }
    if (!done) line += " (failed: " + done.error().message() + ")";
    note(c, line);
  }

  Result<> toggleDaemon(Client& c) {
    if (!c.shouldRun()) {
      note(c, "start daemon");
      return c.start(false);
    }
    const int sig = dice_.chance(0.5) ? SIGKILL : SIGTERM;
    note(c, sig == SIGKILL ? "SIGKILL daemon" : "SIGTERM daemon");
    QV_TRY(c.kill(sig));
    if (dice_.chance(0.6)) {
      note(c, "start daemon");
      QV_TRY(c.start(false));
    }
    return {};
  }

  Result<> toggleServer() {
    if (cluster_.serverRunning()) {
      note("stop server");
      cluster_.stopServer();
      return {};
    }
    note("start server");
    return cluster_.startServer();
  }

  // Each line carries the wall-clock time, in the daemons' log format, so
  // that the log can be read beside theirs.
  static std::string now() {
    const auto t = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:%H:%M:%S}.{:03}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)),
                       ms);
  }
  void note(const Client& c, const std::string& line) {
    log_.push_back(fmt::format("{} #{} {}: {}", now(), op_, c.name(), line));
  }
  void note(const std::string& line) { log_.push_back(fmt::format("{} #{} {}", now(), op_, line)); }

  Cluster& cluster_;
  Recorder& rec_;
  Dice dice_;
  const bool sharedPaths_;
  int op_ = -1;
  int renames_ = 0;
  int dirs_ = 0;
  std::vector<std::string> log_;
};

class RandomRun : public E2ETest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  // QUORVEL_E2E_OPS operations, else ops.
  void runAndCheck(bool sharedPaths, int64_t ops = kDefaultOps);
};

// Both clients change every file.
class SharedPathsRun : public RandomRun {};

void RandomRun::runAndCheck(bool sharedPaths, int64_t defaultOps) {
  const uint64_t seed = GetParam();
  const int64_t ops = envInt("QUORVEL_E2E_OPS", defaultOps);
  std::cout << fmt::format("[   SEED   ] {} ({} operations{}; replay with QUORVEL_E2E_SEED={})\n",
                           seed, ops, sharedPaths ? ", shared paths" : "", seed)
            << std::flush;
  Workload workload(*cluster, rec, seed, sharedPaths);
  const auto report = [&](const std::string& what) {
    std::string message = fmt::format("seed {} ({} operations): {}\noperations:", seed, ops, what);
    for (const auto& line : workload.log()) message += "\n  " + line;
    return message;
  };
  auto ran = workload.run(ops);
  ASSERT_TRUE(ran) << report(ran.error().message());
  auto verdict = verifyConverged(*cluster, rec);
  ASSERT_TRUE(verdict) << report(verdict.error().message());
}

TEST_P(RandomRun, ConvergesWithoutLoss) {
  runAndCheck(envInt("QUORVEL_E2E_SHARED_PATHS", 0) != 0);
}

TEST_P(SharedPathsRun, ConvergesWithoutLoss) {
  runAndCheck(true);
}

// Both clients change the same files, for longer.
class LongSharedPathsRun : public RandomRun {};

TEST_P(LongSharedPathsRun, ConvergesWithoutLoss) {
  runAndCheck(true, 200);
}

std::string seedName(const ::testing::TestParamInfo<uint64_t>& info) {
  return fmt::format("Seed{}", info.param);
}

// The CI pass: seeds that converge today (the QUORVEL_E2E_SEED* variables
// replace them). Seed 72 removes a file while the batch upload that carries
// it is under way, which once brought the file back.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRun, ::testing::ValuesIn(seedsFromEnv({1, 6, 8, 72})),
                         seedName);

// Both clients change the same files. With the operations of their time,
// seeds 2 (a delete based on an old version removed a newer one), 3, 4, 5 (an
// upload by text delta based on an old version replaced a newer one) and 7 (a
// daemon started while the server was down ended at once) found faults that
// are fixed now. Directory operations joined the pool since, so these seeds
// replay other operations today; they stay as the CI sample of this mode.
INSTANTIATE_TEST_SUITE_P(SharedSeeds, SharedPathsRun, ::testing::Values(2, 3, 4, 5, 7), seedName);

// Seed 20016 with 200 operations (about 20 s): B edits /g2/f0.txt while A
// has its own edit of it on the way, so A keeps the other side's version in
// a conflict copy in /g2; then B's user renames /g2 to /g9 while the
// download of A's version into /g2 is under way, and A's user renames /g9
// to /g10. B's version stays only in that copy, which the checker once
// called lost. Replayed alone with QUORVEL_E2E_SEED=20016
// QUORVEL_E2E_OPS=200 QUORVEL_E2E_SHARED_PATHS=1 and
// --gtest_filter='Seeds/RandomRun.*'.
INSTANTIATE_TEST_SUITE_P(LongSharedSeeds, LongSharedPathsRun, ::testing::Values(20016), seedName);

}  // namespace
}  // namespace quorvel::e2e
