// The recorder's bookkeeping of which versions must survive, and the
// checker's verdict on final trees built from it, on clients whose daemons
// never run (the test plays the daemons' part on disk).
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "e2e/checker.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using RecorderTest = E2ETest;

// A daemon kept the other side's version of /a.txt in a conflict copy; the
// user then edits, deletes or moves that copy. The version is no longer
// owed at /a.txt either, so the checker must not call it lost.
TEST_F(RecorderTest, ChangingAConflictCopySupersedesTheVersionAtItsOrigin) {
  const std::string copy = "/a (conflict - remote - 2026-01-02 03:04:05.006).txt";
  const std::string copyOfCopy =
      "/a (conflict - remote - 2026-01-02 03:04:05.006) (conflict - remote - 2026-01-02 "
      "03:04:06.007).txt";
  const Version theirs{"/a.txt", sha256Hex("theirs\n")};
  const std::vector<std::pair<std::string, std::function<Result<>(const std::string&)>>> changes = {
      {"edit", [&](const std::string& p) { return rec.write(A(), p, "copy edited\n"); }},
      {"delete", [&](const std::string& p) { return rec.remove(A(), p); }},
      {"move", [&](const std::string& p) { return rec.rename(A(), p, "/moved-away.txt"); }},
  };
  for (const auto& [what, change] : changes) {
    for (const std::string& at : {copy, copyOfCopy}) {
      E2E_ASSERT_OK(rec.write(A(), "/a.txt", "theirs\n"));
      ASSERT_TRUE(rec.owed().contains(theirs));
      // The daemon's part: the version moves to the copy, ours takes its place.
      std::filesystem::remove(A().local("/moved-away.txt"));
      std::filesystem::rename(A().local("/a.txt"), A().local(at));
      E2E_ASSERT_OK(writeFile(A().local("/a.txt"), "ours\n", 0644));

      E2E_ASSERT_OK(change(at));
      EXPECT_FALSE(rec.owed().contains(theirs)) << what << " " << at;
      EXPECT_TRUE(rec.superseded(theirs)) << what << " " << at;
    }
  }
}

// A download under way beside its target (a directory on another file
// system) travels with the directory the user moves; it is the daemon's
// temporary file, and what it holds is owed where the daemon was taking it,
// not at the moved temporary name.
TEST_F(RecorderTest, MovingADirectoryOwesOnlyTheFilesTheDaemonSyncs) {
  E2E_ASSERT_OK(rec.write(A(), "/d/kept.txt", "kept\n"));
  E2E_ASSERT_OK(writeFile(A().local("/d/.quorvel-dl-123.tmp"), "arriving\n", 0600));
  E2E_ASSERT_OK(rec.rename(A(), "/d", "/e"));
  EXPECT_TRUE(rec.owed().contains({"/e/kept.txt", sha256Hex("kept\n")}));
  EXPECT_FALSE(rec.owed().contains({"/e/.quorvel-dl-123.tmp", sha256Hex("arriving\n")}));
}

// B's user renames /g2 while A's files written into it are still on their
// way to B: those may end under either name; content written after the
// rename has one place, and a file B held when it renamed goes with the
// rename (a conflict copy made before it may stay behind). A rename of an
// ancestor and a rename of the renamed directory count too.
TEST_F(RecorderTest, ADirectoryRenameCarriesOnlyWhatWasWrittenBelowItBefore) {
  E2E_ASSERT_OK(rec.write(B(), "/g2/held.txt", "held by B\n"));
  E2E_ASSERT_OK(rec.mkdir(B(), "/top"));
  E2E_ASSERT_OK(rec.write(A(), "/g2/f0.txt", "in flight\n"));
  E2E_ASSERT_OK(rec.write(A(), "/top/g2/f1.txt", "below an ancestor\n"));
  E2E_ASSERT_OK(rec.rename(B(), "/g2", "/g9"));
  E2E_ASSERT_OK(rec.rename(B(), "/top", "/top2"));
  E2E_ASSERT_OK(rec.write(A(), "/g2/late.txt", "after the rename\n"));
  E2E_ASSERT_OK(rec.rename(B(), "/g9", "/g12"));

  const Tree good = {{"/g12/held.txt", sha256Hex("held by B\n")},
                     {"/g2/f0.txt", sha256Hex("in flight\n")},
                     {"/top/g2/f1.txt", sha256Hex("below an ancestor\n")},
                     {"/g2/late.txt", sha256Hex("after the rename\n")}};
  struct Case {
    std::string what, from, to;
    bool accepted;
  };
  const Case cases[] = {
      {"as written", "", "", true},
      {"moved by the rename", "/g2/f0.txt", "/g9/f0.txt", true},
      {"moved by both renames", "/g2/f0.txt", "/g12/f0.txt", true},
      {"moved by the ancestor's rename", "/top/g2/f1.txt", "/top2/g2/f1.txt", true},
      {"moved to a name no rename gave", "/g2/f0.txt", "/g7/f0.txt", false},
      {"moved by a rename made before it was written", "/g2/late.txt", "/g12/late.txt", false},
      {"back where B's rename took it from", "/g12/held.txt", "/g2/held.txt", false},
      {"in a conflict copy made where it was before the rename", "/g12/held.txt",
       "/g2/held (conflict - remote - 2026-01-02 03:04:05.006).txt", true},
  };
  for (const Case& c : cases) {
    Tree files = good;
    if (!c.from.empty()) {
      files[c.to] = files.at(c.from);
      files.erase(c.from);
    }
    Observation o;
    o.clients.push_back({.name = "B", .shouldRun = true, .local = {.files = files}});
    const auto problems = contentProblems(o, rec);
    EXPECT_EQ(problems.empty(), c.accepted)
        << c.what << ":\n  " << fmt::format("{}", fmt::join(problems, "\n  "));
  }

  // The daemon placed the version in flight under the new name and B's
  // user edits it there: it is no longer owed under the old one either.
  E2E_ASSERT_OK(writeFile(B().local("/g12/f0.txt"), "in flight\n", 0644));
  E2E_ASSERT_OK(rec.write(B(), "/g12/f0.txt", "edited by B\n"));
  EXPECT_FALSE(rec.owed().contains({"/g2/f0.txt", sha256Hex("in flight\n")}));
}

}  // namespace
}  // namespace quorvel::e2e
