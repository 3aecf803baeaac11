/*
 * Tests the three-way decision and the records built from it. Two tables spell out the
 * combinations of absent, equal and different hashes, one for a known base and one for a lost one,
 * and checkRow takes each row through the decision, the diff of one-path maps and the plan record.
 * A random test then compares whole diffs with a second, differently structured statement of the
 * rules, which guards the merge over many paths that the one-path rows cannot exercise.
 */
#include "synccore/engine/threetree.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

namespace quorvel {
namespace {

// One row of the decision table. A hash of "" means the path is absent from
// that input. Versions differ per input so the test sees which one is copied.
struct Row {
  const char* local;
  const char* remote;
  const char* synced;
  ThreeTreeDiffAction action;
  // ToDiffEntry's columns; ignored for actions without a plan record.
  DiffAction diffAction;
  // What the plan record must hold, not what went in: a download with local "S" still expects an
  // empty hash here.
  const char* localHash;
  const char* remoteHash;
  int64_t version;
};

// A plan record may carry only 22, or 0 when the server lacks the path; 11 or 33 would show that
// the version was taken from the wrong input.
constexpr int64_t kLocalVersion = 11, kRemoteVersion = 22, kSyncedVersion = 33;

// Size follows from the version, 11 giving 1100, so the comparison of whole states below also
// notices a state taken from the wrong input.
std::optional<NodeState> node(const char* hash, int64_t version) {
  if (*hash == '\0') return std::nullopt;
  return NodeState{.Hash = hash, .Size = version * 100, .Version = version, .Mtime = "t"};
}

// One row checked through computePathAction, ComputeThreeTreeDiff and
// ToDiffEntry.
void checkRow(const Row& row, SyncedBase base) {
  SCOPED_TRACE(fmt::format("local={} remote={} synced={}", row.local, row.remote, row.synced));
  const auto l = node(row.local, kLocalVersion), r = node(row.remote, kRemoteVersion),
             s = node(row.synced, kSyncedVersion);
  // An absent state is passed as a blank one; its false flag has to keep it out of the decision.
  EXPECT_EQ(computePathAction(l.has_value(), r.has_value(), s.has_value(), l.value_or(NodeState{}),
                              r.value_or(NodeState{}), s.value_or(NodeState{}), base),
            row.action);

  // The maps turn into views at the call, and an absent state leaves its map empty rather than
  // holding a blank entry.
  NodeStateMap local, remote, synced;
  if (l) local["/p"] = *l;
  if (r) remote["/p"] = *r;
  if (s) synced["/p"] = *s;
  const auto diff = ComputeThreeTreeDiff(local, remote, synced, base);
  if (row.action == TTDiffNone) {
    EXPECT_TRUE(diff.empty());
    return;
  }
  // Fatal on failure, because the next line reads the first element.
  ASSERT_EQ(diff.size(), 1u);
  const ThreeTreeDiffEntry& e = diff[0];
  EXPECT_EQ(e.Action, row.action);
  EXPECT_EQ(e.Path, "/p");
  EXPECT_EQ(e.LocalState, l);
  EXPECT_EQ(e.RemoteState, r);
  EXPECT_EQ(e.SyncedState, s);

  const auto d = e.ToDiffEntry();
  if (row.action == TTDiffBothDeleted || row.action == TTDiffSyncedOnly) {
    EXPECT_FALSE(d.has_value());
    return;
  }
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Action, row.diffAction);
  EXPECT_EQ(d->Path, "/p");
  EXPECT_EQ(d->LocalHash, row.localHash);
  EXPECT_EQ(d->RemoteHash, row.remoteHash);
  EXPECT_EQ(d->Version, row.version);
  // The diff sees only node states, so the server's file record has to stay unset in what it
  // produces.
  EXPECT_FALSE(d->RemoteFile != nullptr);
}

TEST(ThreeTreeTest, DecisionTable) {
  // Rows that stop after the action leave the remaining columns zeroed, null hash pointers
  // included. checkRow returns before reading them for these actions, so a row whose action has a
  // plan record must fill in all its columns.
  const Row rows[] = {
      {"", "", "", TTDiffNone},
      {"", "", "S", TTDiffBothDeleted},
      {"", "R", "", TTDiffDownload, DiffDownload, "", "R", kRemoteVersion},
      {"", "S", "S", TTDiffDeleteRemote, DiffDeleteRemote, "", "", kRemoteVersion},
      {"", "R", "S", TTDiffConflict, DiffConflict, "", "R", kRemoteVersion},
      {"L", "", "", TTDiffUpload, DiffUpload, "L", "", 0},
      {"S", "", "S", TTDiffDeleteLocal, DiffDeleteLocal, "S", "", 0},
      {"L", "", "S", TTDiffConflict, DiffConflict, "L", "", 0},
      {"X", "X", "", TTDiffSyncedOnly},
      {"L", "R", "", TTDiffConflict, DiffConflict, "L", "R", kRemoteVersion},
      {"S", "S", "S", TTDiffNone},
      {"L", "S", "S", TTDiffUpload, DiffUpload, "L", "S", kRemoteVersion},
      {"S", "R", "S", TTDiffDownload, DiffDownload, "", "R", kRemoteVersion},
      {"X", "X", "S", TTDiffSyncedOnly},
      {"L", "R", "S", TTDiffConflict, DiffConflict, "L", "R", kRemoteVersion},
  };
  for (const Row& row : rows) checkRow(row, SyncedBase::Known);
}

// A lost state: nothing is deleted on either side, whatever the synced view
// says, and where the sides differ the server's version keeps the name.
TEST(ThreeTreeTest, DecisionTableOfALostState) {
  // The inputs match those of the table above, so rows can be compared across the two: remote "S"
  // with synced "S" and no local file deletes on the server there, but downloads here.
  const Row rows[] = {
      {"", "", "", TTDiffNone},
      {"", "", "S", TTDiffBothDeleted},
      {"", "R", "", TTDiffDownload, DiffDownload, "", "R", kRemoteVersion},
      {"", "S", "S", TTDiffDownload, DiffDownload, "", "S", kRemoteVersion},
      {"", "R", "S", TTDiffDownload, DiffDownload, "", "R", kRemoteVersion},
      {"L", "", "", TTDiffUpload, DiffUpload, "L", "", 0},
      {"S", "", "S", TTDiffUpload, DiffUpload, "S", "", 0},
      {"L", "", "S", TTDiffUpload, DiffUpload, "L", "", 0},
      {"X", "X", "", TTDiffSyncedOnly},
      {"L", "R", "", TTDiffKeepRemote, DiffKeepRemote, "L", "R", kRemoteVersion},
      {"S", "S", "S", TTDiffNone},
      {"L", "S", "S", TTDiffKeepRemote, DiffKeepRemote, "L", "S", kRemoteVersion},
      {"S", "R", "S", TTDiffKeepRemote, DiffKeepRemote, "S", "R", kRemoteVersion},
      {"X", "X", "S", TTDiffSyncedOnly},
      {"L", "R", "S", TTDiffKeepRemote, DiffKeepRemote, "L", "R", kRemoteVersion},
  };
  for (const Row& row : rows) checkRow(row, SyncedBase::Lost);
}

// The two enums number the same action differently, upload being 1 in one and 0 in the other, so a
// value cannot be cast across; ToDiffEntry maps them by name.
TEST(ThreeTreeTest, FixedNumericValues) {
  EXPECT_EQ(TTDiffNone, 0);
  EXPECT_EQ(TTDiffUpload, 1);
  EXPECT_EQ(TTDiffDownload, 2);
  EXPECT_EQ(TTDiffConflict, 3);
  EXPECT_EQ(TTDiffDeleteLocal, 4);
  EXPECT_EQ(TTDiffDeleteRemote, 5);
  EXPECT_EQ(TTDiffBothDeleted, 6);
  EXPECT_EQ(TTDiffSyncedOnly, 7);
  EXPECT_EQ(TTDiffKeepRemote, 8);
  EXPECT_EQ(DiffUpload, 0);
  EXPECT_EQ(DiffDownload, 1);
  EXPECT_EQ(DiffConflict, 2);
  EXPECT_EQ(DiffDeleteLocal, 3);
  EXPECT_EQ(DiffDeleteRemote, 4);
  EXPECT_EQ(DiffKeepRemote, 5);
}

// Size, version, time and even the directory flag differ between the inputs, yet equal hashes must
// leave the diff empty.
TEST(ThreeTreeTest, OnlyHashesDecide) {
  NodeStateMap local{{"/a", {.Hash = "h", .Size = 1, .Version = 1, .Mtime = "x"}}};
  NodeStateMap remote{{"/a", {.Hash = "h", .Size = 2, .Version = 9, .Mtime = "y", .IsDir = true}}};
  NodeStateMap synced{{"/a", {.Hash = "h", .Size = 3, .Version = 4, .Mtime = "z"}}};
  EXPECT_TRUE(ComputeThreeTreeDiff(local, remote, synced).empty());
  EXPECT_TRUE(ComputeThreeTreeDiff({}, {}, {}).empty());
}

// The rules restated independently: a side "changed" when its presence or
// hash differs from the synced record's.
ThreeTreeDiffAction expectedAction(const std::optional<std::string>& l,
                                   const std::optional<std::string>& r,
                                   const std::optional<std::string>& s) {
  if (!l && !r) return s ? TTDiffBothDeleted : TTDiffNone;
  // Has to come before the changed tests: two sides that both moved to the same content count as
  // changed, but need no transfer.
  if (l && r && *l == *r) return (s && *s == *l) ? TTDiffNone : TTDiffSyncedOnly;
  // Comparing optionals treats two absences as equal and an absence as different from any hash.
  // With l absent and r and s both "a", only the local side changed, and its absence makes that a
  // deletion on the server.
  const bool localChanged = l != s, remoteChanged = r != s;
  if (localChanged && !remoteChanged) return l ? TTDiffUpload : TTDiffDeleteRemote;
  if (remoteChanged && !localChanged) return r ? TTDiffDownload : TTDiffDeleteLocal;
  // Both sides changed and differ here; neither having changed would make all three equal, which
  // the first two checks already returned for.
  return TTDiffConflict;
}

TEST(ThreeTreeTest, RandomTreesAgreeWithRestatedRules) {
  // A fixed seed with plain remainders gives the same trees on every run, so a failing path can be
  // reproduced.
  std::mt19937 rng(20240613);
  // With just three contents, equal hashes turn up often enough to reach the branches that depend
  // on agreement.
  const char* hashes[] = {"a", "b", "c"};
  for (int round = 0; round < 500; ++round) {
    NodeStateMap maps[3];
    std::map<std::string, std::optional<std::string>> present[3];
    std::set<std::string> all;
    for (int p = 0; p < 40; ++p) {
      const std::string path = fmt::format("/d{}/f{}", p % 4, p);
      for (int m = 0; m < 3; ++m) {
        // A path skipped for all three inputs never enters the set of all paths, so the checks
        // below do not expect it anywhere.
        if (rng() % 3 == 0) continue;  // absent from this input
        const std::string h = hashes[rng() % 3];
        // The random version is left out of what expectedAction sees, so a decision influenced by
        // it would disagree with the restated rules.
        maps[m][path] = NodeState{.Hash = h, .Version = static_cast<int64_t>(rng() % 5)};
        present[m][path] = h;
        all.insert(path);
      }
    }
    const auto diff = ComputeThreeTreeDiff(maps[0], maps[1], maps[2]);

    // Holds pointers into diff, which must not change while they are used. A failed insertion
    // reveals a path reported twice.
    std::map<std::string, const ThreeTreeDiffEntry*> seen;
    for (const auto& e : diff) {
      EXPECT_TRUE(seen.emplace(e.Path, &e).second) << "twice: " << e.Path;
      EXPECT_TRUE(all.contains(e.Path)) << e.Path;
    }
    // Walking the inputs' paths rather than the diff's also catches a path that the diff wrongly
    // left out.
    for (const std::string& path : all) {
      const auto get = [&](int m) {
        auto it = present[m].find(path);
        return it == present[m].end() ? std::nullopt : it->second;
      };
      const auto want = expectedAction(get(0), get(1), get(2));
      const auto lookup = [&](int m) {
        auto it = maps[m].find(path);
        return it == maps[m].end() ? std::nullopt : std::optional<NodeState>(it->second);
      };
      const auto l = lookup(0), r = lookup(1), s = lookup(2);
      EXPECT_EQ(
          computePathAction(l.has_value(), r.has_value(), s.has_value(), l.value_or(NodeState{}),
                            r.value_or(NodeState{}), s.value_or(NodeState{})),
          want)
          << path;
      auto it = seen.find(path);
      if (want == TTDiffNone) {
        EXPECT_EQ(it, seen.end()) << path;
        continue;
      }
      ASSERT_NE(it, seen.end()) << path;
      EXPECT_EQ(it->second->Action, want) << path;
      EXPECT_EQ(it->second->LocalState, l);
      EXPECT_EQ(it->second->RemoteState, r);
      EXPECT_EQ(it->second->SyncedState, s);
    }
  }
}

}  // namespace
}  // namespace quorvel
