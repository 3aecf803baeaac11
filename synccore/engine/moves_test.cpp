// Moves in the plan of a set of changes: which halves pair, what each
// action takes its content from, and what the mass-deletion guard counts.
#include "synccore/engine/moves.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "synccore/engine/planner.h"

namespace quorvel {
namespace {

using Files = std::map<std::string, std::string>;  // sync path -> content hash

CycleView viewOf(const Files& files) {
  NodeStateMap map;
  for (const auto& [path, hash] : files) map[path] = NodeState{.Hash = hash};
  return CycleView(map);
}

// Each action of a plan as "<action> <path>[ <- <source>]", in path order.
std::vector<std::string> described(const CyclePlan& plan) {
  static const char* kNames[] = {"up", "down", "conflict", "delete here", "delete there"};
  std::vector<std::string> out;
  for (const DiffEntry& d : plan.actions) {
    std::string line = fmt::format("{} {}", kNames[d.Action], d.Path);
    if (!d.Source.empty()) line += " <- " + d.Source;
    out.push_back(line);
  }
  return out;
}

TEST(MovesTest, PairsOfASetOfChanges) {
  struct Row {
    const char* what;
    Files local, remote, synced;
    std::vector<std::string> want;
    size_t deletions;  // what the guard counts
  };
  const Files ab{{"/d/a.txt", "A"}, {"/d/b.txt", "B"}};
  const Row rows[] = {
      {"move within a folder",
       {{"/d/a2.txt", "A"}, {"/d/b.txt", "B"}},
       ab,
       ab,
       {"delete there /d/a.txt", "up /d/a2.txt <- /d/a.txt"},
       0},
      {"move across folders",
       {{"/e/a.txt", "A"}, {"/d/b.txt", "B"}},
       ab,
       ab,
       {"delete there /d/a.txt", "up /e/a.txt <- /d/a.txt"},
       0},
      {"move plus edit: a new file and a deletion",
       {{"/e/a.txt", "A2"}, {"/d/b.txt", "B"}},
       ab,
       ab,
       {"delete there /d/a.txt", "up /e/a.txt"},
       1},
      {"move onto an existing name",
       {{"/d/b.txt", "A"}},
       ab,
       ab,
       {"delete there /d/a.txt", "up /d/b.txt <- /d/a.txt"},
       0},
      {"case-only rename",
       {{"/d/A.txt", "A"}, {"/d/b.txt", "B"}},
       ab,
       ab,
       {"up /d/A.txt <- /d/a.txt", "delete there /d/a.txt"},
       0},
      {"swap of two names",
       {{"/d/a.txt", "B"}, {"/d/b.txt", "A"}},
       ab,
       ab,
       {"up /d/a.txt", "up /d/b.txt"},
       0},
      {"delete of a folder", {}, ab, ab, {"delete there /d/a.txt", "delete there /d/b.txt"}, 2},
      {"move while the other side edits the old path",
       {{"/e/a.txt", "A"}, {"/d/b.txt", "B"}},
       {{"/d/a.txt", "A2"}, {"/d/b.txt", "B"}},
       ab,
       {"conflict /d/a.txt", "up /e/a.txt"},
       0},
      {"moved on the other side: renamed here",
       ab,
       {{"/f/a.txt", "A"}, {"/d/b.txt", "B"}},
       ab,
       {"delete here /d/a.txt", "down /f/a.txt <- /d/a.txt"},
       0},
      {"copied on the other side: copied here",
       ab,
       {{"/d/a.txt", "A"}, {"/d/b.txt", "B"}, {"/g/a.txt", "A"}},
       ab,
       {"down /g/a.txt <- /d/a.txt"},
       0},
      {"one content, two names gone, one new: one pair",
       {{"/x/a.txt", "A"}},
       {{"/d/a.txt", "A"}, {"/e/a.txt", "A"}},
       {{"/d/a.txt", "A"}, {"/e/a.txt", "A"}},
       {"delete there /d/a.txt", "delete there /e/a.txt", "up /x/a.txt <- /d/a.txt"},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CycleInput in{
        .local = viewOf(row.local), .remote = viewOf(row.remote), .synced = viewOf(row.synced)};
    const CyclePlan plan = planCycle(in);
    EXPECT_EQ(described(plan), row.want);
    EXPECT_EQ(plan.deletions.localDeletions + plan.deletions.remoteDeletions, row.deletions);
  }
}

// A folder holding most of the synced files, renamed: far beyond the
// mass-deletion guard's threshold as deletions, nothing held as moves.
TEST(MovesTest, AFolderRenameHoldingMostOfTheTreeIsNoMassDeletion) {
  Files before, after;
  for (int i = 0; i < 600; ++i) {
    const std::string hash = fmt::format("h{}", i);
    before[fmt::format("/Projects/src/f{:03}.txt", i)] = hash;
    after[fmt::format("/Projects-2024/src/f{:03}.txt", i)] = hash;
  }
  before["/top.txt"] = after["/top.txt"] = "top";
  CycleInput in{.local = viewOf(after), .remote = viewOf(before), .synced = viewOf(before)};
  const CyclePlan plan = planCycle(in);
  EXPECT_FALSE(plan.deletionsHeld) << plan.heldReason;
  EXPECT_EQ(plan.deletions.remoteDeletions, 0u);
  ASSERT_EQ(plan.actions.size(), 1200u);
  for (const DiffEntry& d : plan.actions) {
    if (d.Action == DiffUpload) {
      EXPECT_EQ(d.Source, "/Projects" + d.Path.substr(std::string("/Projects-2024").size()));
    }
  }

  // The same with the state lost: no absence counts, so no move either;
  // the new names go to the server and the old ones come back from it.
  in.stateLost = true;
  const CyclePlan lost = planCycle(in);
  EXPECT_EQ(lost.deletions.localDeletions + lost.deletions.remoteDeletions, 0u);
  ASSERT_EQ(lost.actions.size(), 1200u);
  for (const DiffEntry& d : lost.actions) {
    EXPECT_EQ(d.Action, d.Path.starts_with("/Projects-2024/") ? DiffUpload : DiffDownload);
    EXPECT_TRUE(d.Source.empty());
  }

  // Removed instead of renamed, the folder is a mass deletion.
  in = CycleInput{
      .local = viewOf({{"/top.txt", "top"}}), .remote = viewOf(before), .synced = viewOf(before)};
  EXPECT_TRUE(planCycle(in).deletionsHeld);
}

// A live set sees few of the synced paths: the guard measures against all.
TEST(MovesTest, TheGuardOfALiveSetCountsAgainstTheWholeState) {
  Files gone;
  for (int i = 0; i < 60; ++i) gone[fmt::format("/d/f{}.txt", i)] = fmt::format("h{}", i);
  CycleInput in{.remote = viewOf(gone), .synced = viewOf(gone), .syncedTotal = 1000};
  EXPECT_FALSE(planCycle(in).deletionsHeld);
  in.syncedTotal = 100;
  EXPECT_TRUE(planCycle(in).deletionsHeld);
}

}  // namespace
}  // namespace quorvel
