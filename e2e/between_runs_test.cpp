// Randomized runs of things that happen to a device while its daemon is
// stopped: from a seed, rounds in which one client's daemon is stopped, both
// users change files (the other daemon carries its side's changes to the
// server meanwhile), something is done to the stopped client between its two
// runs, and its daemon is started again; every round ends with the shared
// checker, which must find every version still owed.
//
// What is done between the runs is a step kind, one entry of stepKinds(): a
// name, the changes the users may make around it (GapRules) and the step
// itself. Most kinds damage the state files: the snapshot cut short or given
// garbage in the middle, the previous snapshot removed, the journal cut
// short, each of which the state store rebuilds from the others; and all of
// them at once, which loses the state. One logs the user in as another
// account, whose daemon must refuse the sync directory. A lost state deletes nothing and
// lets the server's version keep the name where the two sides differ, so
// around it the users delete nothing and edit a file only together with the
// other side: a version that only one side had edited would move beside the
// older one, which would be back at its name, and the checker rightly
// refuses a version a user replaced.
//
// Replay a failure with QUORVEL_E2E_SEED=<seed> and
// --gtest_filter='*BetweenRuns*'; QUORVEL_E2E_ROUNDS sets the rounds per
// seed (default 2, some 3 s each).
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "e2e/chaos.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;

// What the users may do while a daemon is stopped, on either side.
struct GapRules {
  bool deletions = true;
  // A side may edit a file the other side leaves alone.
  bool editsAlone = true;
};

// What a step may use: the whole cluster (its server, the other client),
// the recorder of the users' changes, and the run's dice.
struct StepContext {
  Cluster& cluster;
  Client& stopped;
  Recorder& rec;
  Dice& dice;
};

// One kind of step between the two runs of the stopped client's daemon.
struct StepKind {
  std::string_view name;
  GapRules rules;
  // Done to the stopped client; the text says what it did, for the log.
  std::function<Result<std::string>(StepContext&)> step;
};

std::string stateFile(const Client& c, const std::string& name) {
  return c.syncDir() + "/.quorvel/" + name;
}

// The file cut to a random length short of its size, of at most `most` bytes.
Result<std::string> cut(const std::string& path, Dice& dice, int64_t most = INT64_MAX) {
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec || size == 0) return std::string("none to cut");
  const int64_t to = dice.between(0, std::min(size - 1, most));
  fs::resize_file(path, static_cast<uintmax_t>(to), ec);
  if (ec) return fail(errorf("cut {}: {}", path, ec.message()));
  return fmt::format("cut from {} to {} bytes", size, to);
}

// A run of bytes in the middle half of the file changed, each to another.
Result<std::string> garble(const std::string& path, Dice& dice) {
  auto read = readFile(path);
  if (!read && read.error().is(std::errc::no_such_file_or_directory)) {
    return std::string("none to garble");
  }
  std::string text = QV_TRY(std::move(read));
  if (text.size() < 4) return std::string("none to garble");
  const auto size = static_cast<int64_t>(text.size());
  const int64_t at = dice.between(size / 4, size * 3 / 4 - 1);
  const int64_t n = std::min(dice.between(1, 32), size - at);
  for (int64_t i = at; i < at + n; ++i) {
    text[static_cast<size_t>(i)] ^= static_cast<char>(dice.between(1, 255));
  }
  QV_TRY(writeFile(path, text, 0600));
  return fmt::format("{} bytes garbled at {} of {}", n, at, size);
}

Result<std::string> removed(const std::string& path) {
  std::error_code ec;
  const bool was = fs::remove(path, ec);
  if (ec) return fail(errorf("remove {}: {}", path, ec.message()));
  return std::string(was ? "removed" : "none to remove");
}

// The user logs in as another account on the same server: the daemon must
// refuse the sync directory, which belongs to the first account, and delete
// nothing; then they log back in as its own account.
Result<std::string> otherAccount(StepContext& s) {
  QV_TRY(s.cluster.logIn(s.stopped, "someone-else@example.com"));
  auto started = s.stopped.command({"start"});
  if (started) {
    const auto ended = s.stopped.command({"stop"});
    return fail(errorf("a start as another account was not refused: {}(stop: {})", *started,
                       ended ? "done" : ended.error().message()));
  }
  QV_TRY(s.cluster.logIn(s.stopped, s.cluster.options().email));
  return std::string("a start as another account refused, logged back in");
}

const std::vector<StepKind>& stepKinds() {
  static const std::vector<StepKind> kinds = {
      {"snapshot cut",
       {},
       [](StepContext& s) { return cut(stateFile(s.stopped, "sync_state.json"), s.dice); }},
      {"garbage in the snapshot",
       {},
       [](StepContext& s) { return garble(stateFile(s.stopped, "sync_state.json"), s.dice); }},
      {"previous snapshot removed",
       {},
       [](StepContext& s) { return removed(stateFile(s.stopped, "sync_state.prev.json")); }},
      {"journal cut",
       {},
       [](StepContext& s) { return cut(stateFile(s.stopped, "sync_state.journal"), s.dice); }},
      {"state lost",
       {.deletions = false, .editsAlone = false},
       [](StepContext& s) -> Result<std::string> {
         const std::string snapshot = QV_TRY(cut(stateFile(s.stopped, "sync_state.json"), s.dice));
         const std::string prev =
             QV_TRY(garble(stateFile(s.stopped, "sync_state.prev.json"), s.dice));
         // Short of the first mark: nothing is left to rebuild from.
         const std::string journal =
             QV_TRY(cut(stateFile(s.stopped, "sync_state.journal"), s.dice, 16));
         return fmt::format("snapshot {}, previous {}, journal {}", snapshot, prev, journal);
       }},
      {"login as another account", {}, otherAccount},
  };
  return kinds;
}

class BetweenRuns : public E2ETest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void note(const std::string& line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    log_.push_back(fmt::format("{:6} ms {}", ms.count(), line));
  }
  std::string report(const std::string& what) const {
    std::string message = fmt::format("seed {}: {}\nsteps:", GetParam(), what);
    for (const auto& line : log_) message += "\n  " + line;
    return message;
  }

  // A file c made, for c to change.
  std::vector<std::string> own(Client& c) {
    std::vector<std::string> out;
    for (const auto& [path, hash] : c.scan().files) {
      if (path.find("/" + c.name() + "-") != std::string::npos &&
          !conflictOrigin(path).has_value()) {
        out.push_back(path);
      }
    }
    return out;
  }
  Result<> write(Client& c, const std::string& path, const std::string& what) {
    note(fmt::format("{}: {} {}", c.name(), what, path));
    return rec.write(c, path,
                     fmt::format("{} round {} op {} {}\n", c.name(), round_, ops_++, path));
  }

  // A few changes on c by the rules: new files, edits and deletions of
  // files of its own.
  Result<> changeAlone(Client& c, const GapRules& rules) {
    for (int64_t n = dice_->between(1, 4); n > 0; --n) {
      const std::vector<std::string> files = own(c);
      const int64_t roll = files.empty() ? 0 : dice_->between(0, 2);
      if (roll == 1 && rules.editsAlone) {
        QV_TRY(write(c, dice_->pick(files), "edit"));
      } else if (roll == 2 && rules.deletions) {
        const std::string& path = dice_->pick(files);
        note(fmt::format("{}: delete {}", c.name(), path));
        QV_TRY(rec.remove(c, path));
      } else {
        const std::string dir = dice_->chance(0.5) ? "" : "/d" + std::to_string(round_ % 2);
        QV_TRY(write(c, fmt::format("{}/{}-f{}.txt", dir, c.name(), files_++), "write"));
      }
    }
    return {};
  }

  // One round: stop, change, step, start, check.
  Result<> round(const StepKind& kind) {
    Client& stopped = cluster->client(static_cast<size_t>(dice_->between(0, 1)));
    Client& running = &stopped == &A() ? B() : A();
    note(fmt::format("round {}: {} stopped, then {}", round_, stopped.name(), kind.name));
    QV_TRY(stopped.stop());
    QV_TRY(changeAlone(running, kind.rules));
    QV_TRY(changeAlone(stopped, kind.rules));
    // Now and then both users edit one file: a conflict, resolved by each
    // kind's rule.
    if (const std::vector<std::string> files = own(running); !files.empty() && dice_->chance(0.5)) {
      const std::string& path = dice_->pick(files);
      QV_TRY(write(running, path, "edit"));
      QV_TRY(write(stopped, path, "edit"));
    }
    StepContext context{.cluster = *cluster, .stopped = stopped, .rec = rec, .dice = *dice_};
    const std::string did = QV_TRY(kind.step(context));
    note(fmt::format("{}: {}", stopped.name(), did));
    QV_TRY(stopped.start(true));
    note(fmt::format("{}: started", stopped.name()));
    QV_TRY(verifyConverged(*cluster, rec));
    return {};
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<Dice> dice_;
  int round_ = 0;
  int ops_ = 0;
  int files_ = 0;
  std::vector<std::string> log_;
};

TEST_P(BetweenRuns, NoVersionIsLost) {
  const uint64_t seed = GetParam();
  const int64_t rounds = envInt("QUORVEL_E2E_ROUNDS", 2);
  std::cout << fmt::format("[   SEED   ] {} ({} rounds; replay with QUORVEL_E2E_SEED={})\n", seed,
                           rounds, seed)
            << std::flush;
  dice_.emplace(seed);
  for (Client* c : {&A(), &B()}) {
    for (int i = 0; i < 4; ++i) E2E_ASSERT_OK(changeAlone(*c, {}));
  }
  E2E_ASSERT_OK(cluster->startAll());
  // The first round finds a device that has stopped once: one snapshot, no
  // previous one. A later round of the same device finds two.
  for (round_ = 0; round_ < rounds; ++round_) {
    const std::vector<StepKind>& kinds = stepKinds();
    // Consecutive seeds go through every kind.
    const uint64_t at = seed * static_cast<uint64_t>(rounds) + static_cast<uint64_t>(round_);
    auto done = round(kinds[at % kinds.size()]);
    ASSERT_TRUE(done) << report(done.error().message());
  }
}

std::string seedName(const ::testing::TestParamInfo<uint64_t>& info) {
  return fmt::format("Seed{}", info.param);
}

// The CI pass: with two rounds a seed, these go through every kind at least
// once.
INSTANTIATE_TEST_SUITE_P(Seeds, BetweenRuns, ::testing::ValuesIn(seedsFromEnv({1, 2, 3, 4, 5})),
                         seedName);

}  // namespace
}  // namespace quorvel::e2e
