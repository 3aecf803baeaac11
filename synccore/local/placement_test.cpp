// Placing content only where its directory's path leads at the moment the
// name is given, against a directory the user moves meanwhile.
#include "synccore/local/placement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "synccore/local/staged_file.h"
#include "synccore/testing/test_files.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// "content" staged either way for a name in "d", which the tests move.
class MovedDirTest : public ::testing::TestWithParam<StagedFile::Staging> {
 protected:
  Result<StagedFile> stage() {
    return stageContent(
        sync_.path(), "d", sha256Hex("content"), "/d/f.txt",
        [&](const http::BodySink& sink) { return sink("content"); }, std::nullopt, GetParam());
  }

  testutil::TempDir sync_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, MovedDirTest,
                         ::testing::Values(StagedFile::Staging::Named,
                                           StagedFile::Staging::Unnamed),
                         [](const auto& info) {
                           return info.param == StagedFile::Staging::Named ? "Named" : "Unnamed";
                         });

// The ways content takes a name in "d": over a taken name, onto a free one,
// or onto a free one only.
enum class Naming { ReplaceTaken, ReplaceFree, PlaceNew };
const char* const kNamingNames[] = {"replacing a taken name", "replacing a free name",
                                    "placing new"};

Result<> giveName(StagedFile& staged, Naming how) {
  if (how == Naming::ReplaceTaken) return staged.replace("old.txt", {sha256Hex("old")}, "/d/f.txt");
  if (how == Naming::ReplaceFree) return staged.replace("f.txt", {}, "/d/f.txt");
  auto placed = staged.placeNew("f.txt", sha256Hex("content"));
  if (!placed) return fail(std::move(placed).error());
  return {};
}

// A directory the user moves after its content was staged takes no name
// through the descriptor opened before: not where it went, not in what now
// has its path, not outside, and the staged content goes.
TEST_P(MovedDirTest, NoNameIsGivenInADirectoryMovedMeanwhile) {
  testutil::TempDir outside;
  const fs::path d = sync_ / "d", moved = sync_ / "moved";
  const std::pair<const char*, std::function<void()>> moves[] = {
      {"renamed", [&] { fs::rename(d, moved); }},
      {"replaced by a directory",
       [&] {
         fs::rename(d, moved);
         fs::create_directory(d);
       }},
      {"replaced by a link out",
       [&] {
         fs::rename(d, moved);
         fs::create_directory_symlink(outside.path(), d);
       }},
  };
  for (const auto& [what, move] : moves) {
    for (Naming how : {Naming::ReplaceTaken, Naming::ReplaceFree, Naming::PlaceNew}) {
      SCOPED_TRACE(fmt::format("{}, {}", what, kNamingNames[static_cast<int>(how)]));
      fs::remove_all(d);
      fs::remove_all(moved);
      sync_.write("d/old.txt", "old");
      {
        auto staged = stage();
        ASSERT_TRUE(staged) << staged.error().message();
        move();
        auto r = giveName(*staged, how);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Errc::moved_meanwhile)) << r.error().message();
        EXPECT_EQ(r.error().message(), "directory of /d/f.txt moved meanwhile");
      }
      EXPECT_EQ(sync_.read("moved/old.txt"), "old");
      EXPECT_FALSE(fs::exists(moved / "f.txt"));
      EXPECT_FALSE(fs::exists(d / "f.txt"));
      EXPECT_FALSE(fs::exists(d / "old.txt"));
      EXPECT_TRUE(fs::is_empty(outside.path()));
      EXPECT_TRUE(downloadTemps(sync_.path()).empty());
    }
  }
}

// A directory swapped between the check and a new name: the name is taken
// back, unless what it holds by then is no longer the placed file.
TEST_P(MovedDirTest, ANewNameInADirectorySwappedMeanwhileIsTakenBack) {
  const fs::path d = sync_ / "d", moved = sync_ / "moved";
  for (Naming how : {Naming::ReplaceFree, Naming::PlaceNew}) {
    for (bool userTakesName : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, the user takes the name: {}",
                               kNamingNames[static_cast<int>(how)], userTakesName));
      fs::remove_all(d);
      fs::remove_all(moved);
      fs::create_directory(d);
      {
        auto staged = stage();
        ASSERT_TRUE(staged);
        ScopedNamingHook hook([&](NamingMoment at) {
          if (at != NamingMoment::After) return;
          fs::rename(d, moved);
          fs::create_directory(d);
          if (userTakesName) {
            fs::remove(moved / "f.txt");
            sync_.write("moved/f.txt", "the user's");
          }
        });
        auto r = giveName(*staged, how);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Errc::moved_meanwhile)) << r.error().message();
      }
      EXPECT_EQ(fs::exists(moved / "f.txt"), userTakesName);
      if (userTakesName) {
        EXPECT_EQ(sync_.read("moved/f.txt"), "the user's");
      }
      EXPECT_TRUE(fs::is_empty(d));
      EXPECT_TRUE(downloadTemps(sync_.path()).empty());
    }
  }
}

}  // namespace
}  // namespace quorvel
