// The recorder's bookkeeping of which versions must survive, on a client
// whose daemon never runs (the test plays the daemon's part on disk).
#include <filesystem>

#include "base/crypto.h"
#include "base/fileutil.h"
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

}  // namespace
}  // namespace quorvel::e2e
