/*
 * Runs placeContents against real temporary directories and compares the outcome of each item with
 * what is then on disk. The first test mixes plain new files with items that should be refused at
 * different steps; the second uses a naming hook to move a directory while a batch is being
 * placed. Both find an item's result by its index, which works because outcomes come back in the
 * items' order. Both also check that no temporary download files remain.
 */
#include "synccore/local/batch_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "synccore/testing/test_files.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Enough files over a few directories to fill more than one flush group.
TEST(BatchPlacementTest, EveryContentReachesItsNameOrSaysWhereItFailed) {
  testutil::TempDir sync;
  sync.write("d1/kept.txt", "old");
  sync.write("d1/edited.txt", "edited here");
  sync.write("plain", "a file where a directory is wanted");

  // The strings are complete before any item is built: content is a string_view, and a vector that
  // grew afterwards could move short strings and leave the views dangling.
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) contents.push_back("content " + std::to_string(i));
  std::vector<ContentToPlace> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back({.syncPath = fmt::format("/d{}/f{}.txt", i % 3, i),
                     .content = contents[i],
                     .expectedHash = sha256Hex(contents[i])});
  }
  // From here the index matters, as the checks below name these items by position: 40 kept.txt, 41
  // edited.txt, 42 plain/x.txt, 43 out.txt, 44 wrong.txt.
  const std::string fresh = "fresh";
  items.push_back({.syncPath = "/d1/kept.txt",
                   .content = fresh,
                   .expectedHash = sha256Hex(fresh),
                   .replaces = {sha256Hex("old")}});
  // The file holds "edited here", whose hash is not in replaces, so the user's edit must survive.
  items.push_back({.syncPath = "/d1/edited.txt",
                   .content = fresh,
                   .expectedHash = sha256Hex(fresh),
                   .replaces = {sha256Hex("old")}});
  items.push_back({.syncPath = "/plain/x.txt", .content = fresh, .expectedHash = sha256Hex(fresh)});
  items.push_back({.syncPath = "/../out.txt", .content = fresh, .expectedHash = sha256Hex(fresh)});
  items.push_back(
      {.syncPath = "/d2/wrong.txt", .content = fresh, .expectedHash = sha256Hex("other")});

  const auto placed = placeContents(sync.path(), items);
  ASSERT_EQ(placed.size(), items.size());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(placed[i]) << items[i].syncPath << ": " << placed[i].error().error.message();
    EXPECT_EQ(sync.read(items[i].syncPath.substr(1)), contents[i]);
  }
  EXPECT_TRUE(placed[40]);
  EXPECT_EQ(sync.read("d1/kept.txt"), "fresh");

  // Reads error(), which is undefined for an outcome that holds a value, so each use comes after
  // an ASSERT_FALSE on the same index.
  const auto stepOf = [&](size_t i) { return placed[i].error().step; };
  ASSERT_FALSE(placed[41]);
  EXPECT_EQ(stepOf(41), PlaceStep::Write);
  EXPECT_EQ(sync.read("d1/edited.txt"), "edited here");
  ASSERT_FALSE(placed[42]);
  EXPECT_EQ(stepOf(42), PlaceStep::Directory);
  ASSERT_FALSE(placed[43]);
  EXPECT_EQ(stepOf(43), PlaceStep::Path);
  ASSERT_FALSE(placed[44]);
  // The directory d2 is fine; the item fails in finish(), before the file is given its name, so
  // wrong.txt must not exist.
  EXPECT_TRUE(placed[44].error().error.is(Errc::hash_mismatch));
  EXPECT_FALSE(fs::exists(sync / "d2/wrong.txt"));
  EXPECT_FALSE(fs::exists(fs::path(sync.path()).parent_path() / "out.txt"));
  EXPECT_TRUE(downloadTemps(sync.path()).empty());
}

// A directory the user moves midway through a batch: what was placed before
// moves with it, every item after fails as moved meanwhile (those staged
// before the move and those of a later group alike), nothing goes into the
// directory where it went, nor outside, and the other directory's items land.
TEST(BatchPlacementTest, ADirectoryMovedMidwayTakesNoFurtherNames) {
  constexpr int kItems = 100;  // two flush groups
  // An even index, so the naming under way when the move happens is one in g2: items 0 to 19 are
  // placed, and f20.txt is the first to find its directory gone.
  constexpr int kMovedAt = 20;
  testutil::TempDir outside;
  std::vector<std::string> contents;
  std::vector<ContentToPlace> items;
  for (int i = 0; i < kItems; ++i) contents.push_back("content " + std::to_string(i));
  for (int i = 0; i < kItems; ++i) {
    items.push_back({.syncPath = fmt::format("/{}/f{}.txt", i % 2 == 0 ? "g2" : "other", i),
                     .content = contents[i],
                     .expectedHash = sha256Hex(contents[i])});
  }
  const std::pair<const char*, bool> moves[] = {{"renamed", false},
                                                {"replaced by a link out", true}};
  for (const auto& [what, linkOut] : moves) {
    SCOPED_TRACE(what);
    // A new sync directory for each case, as the move changes it; outside is shared because it
    // must stay empty in both.
    testutil::TempDir sync;
    const fs::path g2 = sync / "g2", g9 = sync / "g9";
    int naming = 0;
    ScopedNamingHook hook([&](NamingMoment at) {
      // The order of the tests matters: naming counts Before moments alone, and since it keeps
      // rising, the move happens once.
      if (at != NamingMoment::Before || naming++ != kMovedAt) return;
      fs::rename(g2, g9);
      if (linkOut) fs::create_directory_symlink(outside.path(), g2);
    });
    const auto placed = placeContents(sync.path(), items);
    ASSERT_EQ(placed.size(), items.size());

    std::vector<std::string> inG9;
    for (int i = 0; i < kItems; ++i) {
      SCOPED_TRACE(items[i].syncPath);
      // Odd items go to "other" and all land. Of the even ones, 0 to 18 were placed before the
      // move, which makes ten files in g9, and 20 to 98 must fail.
      if (i % 2 == 1 || i < kMovedAt) {
        ASSERT_TRUE(placed[i]) << placed[i].error().error.message();
        if (i % 2 == 1) {
          EXPECT_EQ(sync.read(items[i].syncPath.substr(1)), contents[i]);
        } else {
          inG9.push_back(fmt::format("f{}.txt", i));
        }
        continue;
      }
      ASSERT_FALSE(placed[i]);
      EXPECT_EQ(placed[i].error().step, PlaceStep::Write);
      EXPECT_TRUE(placed[i].error().error.is(Errc::moved_meanwhile))
          << placed[i].error().error.message();
    }
    // Directory iteration has no fixed order, so both lists are sorted as strings (f10.txt before
    // f2.txt). Equal lists also show that nothing else, temporary files included, was left in g9.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(g9)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::sort(inG9.begin(), inG9.end());
    EXPECT_EQ(names, inG9);
    EXPECT_EQ(fs::exists(g2), linkOut);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(downloadTemps(sync.path()).empty());
  }
}

}  // namespace
}  // namespace quorvel
