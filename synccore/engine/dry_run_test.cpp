// The dry run's lines: moves told as one line (a download placed from a
// copy of a file that stays is no move), a lost state's differences as
// conflicts, and the deletions the guard holds back each on a line.
#include "synccore/engine/dry_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Files = std::map<std::string, std::string>;  // sync path -> content hash

// Each node gets version 1 and only a hash besides, so in these tests two views differ by path and
// hash alone.
CycleView viewOf(const Files& files) {
  NodeStateMap map;
  for (const auto& [path, hash] : files) map[path] = NodeState{.Hash = hash, .Version = 1};
  return CycleView(map);
}

// Joins the lines and the summary as a user would read them, so one comparison checks text, order
// and count.
std::string told(const DryRun& run) {
  std::string out;
  for (const DryRunLine& line : run.lines) out += formatDryRunLine(line) + "\n";
  return out + dryRunSummary(run) + "\n";
}

TEST(DryRunTest, LinesOfAPlan) {
  struct Row {
    const char* what;
    Files local, remote, synced;
    bool stateLost = false;
    const char* want;
  };
  // The move rows pair by hash: /b carries the "1" that /a had when last synced, and /a is gone
  // from that side. In the copy row /a is still there, so there is no deletion to pair with and /b
  // stays a download.
  const Row rows[] = {
      {"nothing differs",
       {{"/a", "1"}},
       {{"/a", "1"}},
       {{"/a", "1"}},
       false,
       "Summary: nothing to do (nothing changed)\n"},
      {"only the state is missing a record: no line",
       {{"/a", "1"}},
       {{"/a", "1"}},
       {},
       false,
       "Summary: nothing to do (nothing changed)\n"},
      {"moved here",
       {{"/b", "1"}},
       {{"/a", "1"}},
       {{"/a", "1"}},
       false,
       "move                 /a -> /b\nSummary: 1 move (nothing changed)\n"},
      {"moved elsewhere",
       {{"/a", "1"}},
       {{"/b", "1"}},
       {{"/a", "1"}},
       false,
       "move                 /a -> /b\nSummary: 1 move (nothing changed)\n"},
      {"copied elsewhere: a download placed from the file that stays",
       {{"/a", "1"}},
       {{"/a", "1"}, {"/b", "1"}},
       {{"/a", "1"}},
       false,
       "download             /b\nSummary: 1 download (nothing changed)\n"},
      {"two of a kind are counted in the plural",
       {{"/a", "1"}, {"/b", "2"}},
       {},
       {},
       false,
       "upload               /a\nupload               /b\nSummary: 2 uploads (nothing changed)\n"},
      {"a lost state keeps the server's version where the sides differ",
       {{"/a", "mine"}},
       {{"/a", "theirs"}},
       {},
       true,
       "conflict             /a\nSummary: 1 conflict (nothing changed)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CycleInput in{.local = viewOf(row.local),
                  .remote = viewOf(row.remote),
                  .synced = viewOf(row.synced),
                  .stateLost = row.stateLost};
    const DryRun run = decideDryRun(in);
    EXPECT_EQ(told(run), row.want);
    // No row comes near the guard's limits, so nothing may be held.
    EXPECT_TRUE(run.heldReason.empty());
  }
}

TEST(DryRunTest, HeldDeletionsAreLinesOfTheirOwnUnlessConfirmed) {
  Files synced, remote;
  // Two digits keep the paths in numeric order when sorted, and a different hash for each file
  // keeps them from pairing as moves.
  for (int i = 0; i < 60; ++i) synced[fmt::format("/f{:02}", i)] = fmt::format("{}", i);
  remote = synced;
  remote["/new"] = "n";
  // An empty local side makes 60 deletions of 60 synced files, over the guard's limits; /new,
  // unknown to the synced view, is an ordinary download.
  CycleInput in{.local = viewOf({}), .remote = viewOf(remote), .synced = viewOf(synced)};
  const DryRun held = decideDryRun(in);
  ASSERT_EQ(held.lines.size(), 61u);
  EXPECT_EQ(formatDryRunLine(held.lines[0]), "held deletion        /f00");
  // The download is last because /new sorts after /f59, which shows that held deletions are merged
  // by path and not appended.
  EXPECT_EQ(formatDryRunLine(held.lines[60]), "download             /new");
  EXPECT_EQ(dryRunSummary(held), "Summary: 1 download, 60 held deletions (nothing changed)");
  EXPECT_FALSE(held.heldReason.empty());

  // The same input with consent: the 60 lines change kind and the reason goes, while the download
  // is unaffected.
  in.deletionsConfirmed = true;
  const DryRun confirmed = decideDryRun(in);
  EXPECT_EQ(dryRunSummary(confirmed),
            "Summary: 1 download, 60 deletions on the server (nothing changed)");
  EXPECT_TRUE(confirmed.heldReason.empty());
}

}  // namespace
}  // namespace quorvel
