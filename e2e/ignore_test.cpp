// The user's ignore file through two real daemons: matching paths stay out
// of sync in both directions and are never deleted, the file itself syncs
// whatever its rules say, and edits to it take effect while the daemons run
// and at a start.
#include <algorithm>
#include <filesystem>
#include <string>

#include "base/fileutil.h"
#include "e2e/fixture.h"
#include "e2e/tree.h"

namespace quorvel::e2e {
namespace {

class IgnoreFileE2E : public E2ETest {};

TEST_F(IgnoreFileE2E, IgnoredPathsStayWhereTheyAreOnBothSides) {
  E2E_ASSERT_OK(write(A(), "/.quorvelignore", "build/\n*.log\n"));
  E2E_ASSERT_OK(write(A(), "/src/main.c", "int main;"));
  E2E_ASSERT_OK(write(A(), "/build/out.bin", "binary"));
  E2E_ASSERT_OK(write(A(), "/debug.log", "a's log"));
  E2E_ASSERT_OK(cluster->startAll());

  // Up: the ignore file and the rest arrive, the ignored paths do not.
  E2E_ASSERT_OK(arrives(B(), "/src/main.c", "int main;"));
  E2E_ASSERT_OK(arrives(B(), "/.quorvelignore", "build/\n*.log\n"));
  EXPECT_FALSE(server().contains("/build/out.bin"));
  EXPECT_FALSE(server().contains("/debug.log"));

  // Down: B's own ignored files, made live, stay on B; the server's file at
  // an ignored path is not fetched.
  E2E_ASSERT_OK(write(B(), "/debug.log", "b's log"));
  E2E_ASSERT_OK(write(B(), "/build/b.bin", "b's binary"));
  E2E_ASSERT_OK(write(B(), "/src/b.c", "b"));
  E2E_ASSERT_OK(arrives(A(), "/src/b.c", "b"));
  EXPECT_FALSE(server().contains("/debug.log"));
  EXPECT_FALSE(server().contains("/build/b.bin"));
  EXPECT_EQ(content(A(), "/debug.log"), "a's log");
  EXPECT_EQ(content(B(), "/debug.log"), "b's log");

  // A synced file that becomes ignored is deleted nowhere when it goes
  // from one side.
  E2E_ASSERT_OK(write(A(), "/notes.tmpx", "notes"));
  E2E_ASSERT_OK(arrives(B(), "/notes.tmpx", "notes"));
  E2E_ASSERT_OK(write(A(), "/.quorvelignore", "build/\n*.log\n*.tmpx\n"));
  E2E_ASSERT_OK(arrives(B(), "/.quorvelignore", "build/\n*.log\n*.tmpx\n"));
  ASSERT_TRUE(std::filesystem::remove(A().local("/notes.tmpx")));
  E2E_ASSERT_OK(write(A(), "/src/marker.c", "after the removal"));
  E2E_ASSERT_OK(arrives(B(), "/src/marker.c", "after the removal"));
  EXPECT_TRUE(server().contains("/notes.tmpx"));
  EXPECT_EQ(content(B(), "/notes.tmpx"), "notes");

  // A rule taken out brings its paths in: A's log goes up, and B, which
  // holds another one, keeps both versions.
  E2E_ASSERT_OK(write(A(), "/.quorvelignore", "build/\n*.tmpx\n"));
  E2E_ASSERT_OK(cluster->waitUntil([&] { return server().contains("/debug.log"); },
                                   "the server has /debug.log"));
  E2E_ASSERT_OK(cluster->waitUntil(
      [&] {
        const Tree local = B().scan().files;
        return std::count_if(local.begin(), local.end(), [](const auto& e) {
                 return e.first.starts_with("/debug (conflict");
               }) == 1;
      },
      "B keeps a conflict copy of /debug.log"));
  EXPECT_FALSE(server().contains("/build/out.bin"));
}

// A file removed on A while it was ignored comes back to A once the rule
// goes, rather than going from the server and from B; the rule that goes
// is taken out while A is stopped. A rule that matches the ignore file
// itself does not keep it from syncing.
TEST_F(IgnoreFileE2E, APathGivenBackIsNewOnBothSides) {
  E2E_ASSERT_OK(write(A(), "/notes.tmpx", "notes"));
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(arrives(B(), "/notes.tmpx", "notes"));

  const std::string rules = "*.tmpx\n.quorvel*\n";
  E2E_ASSERT_OK(write(A(), "/.quorvelignore", rules));
  E2E_ASSERT_OK(arrives(B(), "/.quorvelignore", rules));
  ASSERT_TRUE(std::filesystem::remove(A().local("/notes.tmpx")));
  E2E_ASSERT_OK(write(A(), "/marker.txt", "after the removal"));
  E2E_ASSERT_OK(arrives(B(), "/marker.txt", "after the removal"));

  E2E_ASSERT_OK(A().stop());
  E2E_ASSERT_OK(write(A(), "/.quorvelignore", "# nothing ignored\n"));
  E2E_ASSERT_OK(A().start());
  E2E_ASSERT_OK(arrives(B(), "/.quorvelignore", "# nothing ignored\n"));
  auto settled = cluster->settle();
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(content(A(), "/notes.tmpx"), "notes");
  EXPECT_EQ(content(B(), "/notes.tmpx"), "notes");
  EXPECT_TRUE(server().contains("/notes.tmpx"));
}

}  // namespace
}  // namespace quorvel::e2e
