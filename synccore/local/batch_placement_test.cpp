#include "synccore/local/batch_placement.h"

#include <gtest/gtest.h>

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

  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) contents.push_back("content " + std::to_string(i));
  std::vector<ContentToPlace> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back({.syncPath = fmt::format("/d{}/f{}.txt", i % 3, i),
                     .content = contents[i],
                     .expectedHash = sha256Hex(contents[i])});
  }
  const std::string fresh = "fresh";
  items.push_back({.syncPath = "/d1/kept.txt",
                   .content = fresh,
                   .expectedHash = sha256Hex(fresh),
                   .replaces = {sha256Hex("old")}});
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

  const auto stepOf = [&](size_t i) { return placed[i].error().step; };
  ASSERT_FALSE(placed[41]);
  EXPECT_EQ(stepOf(41), PlaceStep::Write);
  EXPECT_EQ(sync.read("d1/edited.txt"), "edited here");
  ASSERT_FALSE(placed[42]);
  EXPECT_EQ(stepOf(42), PlaceStep::Directory);
  ASSERT_FALSE(placed[43]);
  EXPECT_EQ(stepOf(43), PlaceStep::Path);
  ASSERT_FALSE(placed[44]);
  EXPECT_TRUE(placed[44].error().error.is(Errc::hash_mismatch));
  EXPECT_FALSE(fs::exists(sync / "d2/wrong.txt"));
  EXPECT_FALSE(fs::exists(fs::path(sync.path()).parent_path() / "out.txt"));
  EXPECT_TRUE(downloadTemps(sync.path()).empty());
}

}  // namespace
}  // namespace quorvel
