// This device's excludes through two real daemons: a folder excluded on B
// is not downloaded to B nor uploaded from it, going from B deletes it
// nowhere, and taking the rule back brings it across; the running daemon takes each change without
// a restart, and the command edits the rules without a daemon too.
#include <filesystem>
#include <string>

#include "base/fileutil.h"
#include "e2e/fixture.h"
#include "e2e/tree.h"

namespace quorvel::e2e {
namespace {

class ExcludeE2E : public E2ETest {};

TEST_F(ExcludeE2E, AnExcludedFolderStaysOffThisDeviceUntilTheRuleGoes) {
  E2E_ASSERT_OK(write(A(), "/media/film.bin", "film"));
  E2E_ASSERT_OK(write(A(), "/media/clips/a.bin", "clip"));
  E2E_ASSERT_OK(write(A(), "/docs/a.txt", "a"));
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(arrives(B(), "/media/clips/a.bin", "clip"));
  E2E_ASSERT_OK(arrives(B(), "/media/film.bin", "film"));

  // The running daemon takes the rule; B's copy of the folder goes from B
  // alone, and what A adds to it stays off B.
  auto added = B().command({"exclude", "add", "/media/"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "Excluded on this device: /media/\n");
  std::error_code ec;
  std::filesystem::remove_all(B().local("/media"), ec);
  ASSERT_FALSE(ec) << ec.message();
  E2E_ASSERT_OK(write(B(), "/media/own.bin", "b's own"));
  // The devices differ on purpose now, so nothing settles: markers written
  // after each change show that the other side has taken it in.
  E2E_ASSERT_OK(write(B(), "/docs/b-marker.txt", "after the removal"));
  E2E_ASSERT_OK(arrives(A(), "/docs/b-marker.txt", "after the removal"));
  E2E_ASSERT_OK(write(A(), "/media/new.bin", "new"));
  E2E_ASSERT_OK(cluster->waitUntil([&] { return server().contains("/media/new.bin"); },
                                   "the server has /media/new.bin"));
  E2E_ASSERT_OK(write(A(), "/docs/a-marker.txt", "after the new file"));
  E2E_ASSERT_OK(arrives(B(), "/docs/a-marker.txt", "after the new file"));
  const Tree onServer = server();
  EXPECT_EQ(onServer.count("/media/film.bin"), 1u);
  EXPECT_EQ(onServer.count("/media/clips/a.bin"), 1u);
  EXPECT_EQ(content(A(), "/media/film.bin"), "film");
  EXPECT_EQ(content(A(), "/media/clips/a.bin"), "clip");
  EXPECT_EQ(onServer.count("/media/own.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(B().local("/media/film.bin"), ec));
  EXPECT_FALSE(std::filesystem::exists(B().local("/media/new.bin"), ec));
  auto listed = B().command({"exclude", "list"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, "/media/\n");
  auto why = B().command({"why", "/media/new.bin"});
  ASSERT_TRUE(why) << why.error().message();
  EXPECT_NE(why->find("Why:         excluded on this device by .quorvel/excludes"),
            std::string::npos)
      << *why;

  // The rule taken back brings the whole folder down, deleting nothing.
  auto removed = B().command({"exclude", "remove", "/media/"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, "No longer excluded on this device: /media/\n");
  E2E_ASSERT_OK(arrives(B(), "/media/film.bin", "film"));
  E2E_ASSERT_OK(arrives(B(), "/media/clips/a.bin", "clip"));
  E2E_ASSERT_OK(arrives(B(), "/media/new.bin", "new"));
  E2E_ASSERT_OK(arrives(A(), "/media/own.bin", "b's own"));
  converge();
}

// Without a daemon the command edits the rules, which the daemon reads as
// it starts: B's own excluded file is not uploaded, the server's is not
// downloaded, and both move once the rule is taken back, B stopped.
TEST_F(ExcludeE2E, RulesEditedWithoutADaemonHoldFromTheStart) {
  auto none = B().command({"exclude", "list"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "No excludes on this device.\n");
  for (int i = 0; i < 2; ++i) {
    auto added = B().command({"exclude", "add", "*.iso"});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, i == 0 ? "Excluded on this device: *.iso\n"
                             : "Already excluded on this device: *.iso\n");
  }
  auto missing = B().command({"exclude", "remove", "*.bin"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(
                "exited 1: Error: no exclude \"*.bin\" on this device (see 'quorvel exclude "
                "list')\n"),
            std::string::npos)
      << missing.error().message();

  E2E_ASSERT_OK(write(B(), "/disks/b.iso", "b's disk"));
  E2E_ASSERT_OK(write(A(), "/disks/a.iso", "a's disk"));
  E2E_ASSERT_OK(write(A(), "/docs/a.txt", "a"));
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(arrives(B(), "/docs/a.txt", "a"));
  E2E_ASSERT_OK(write(B(), "/docs/b.txt", "b"));
  E2E_ASSERT_OK(arrives(A(), "/docs/b.txt", "b"));
  EXPECT_EQ(server().count("/disks/b.iso"), 0u);
  EXPECT_EQ(server().count("/disks/a.iso"), 1u);
  EXPECT_EQ(content(B(), "/disks/a.iso"), "<missing>");
  EXPECT_EQ(content(B(), "/disks/b.iso"), "b's disk");

  E2E_ASSERT_OK(B().stop());
  auto removed = B().command({"exclude", "remove", "*.iso"});
  ASSERT_TRUE(removed) << removed.error().message();
  E2E_ASSERT_OK(B().start());
  E2E_ASSERT_OK(arrives(B(), "/disks/a.iso", "a's disk"));
  E2E_ASSERT_OK(arrives(A(), "/disks/b.iso", "b's disk"));
  converge();
}

}  // namespace
}  // namespace quorvel::e2e
