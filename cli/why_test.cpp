/*
 * Checks how `quorvel why` turns its argument into a sync path, and what it prints for paths in
 * different states. The path table calls syncPathOf() directly with made-up absolute paths and
 * needs no files. The other tests log in, start a daemon and wait until its status and the
 * server's files show that the sync is done; only then do they change files and compare the
 * output. That wait matters, since the answers depend on what the daemon has recorded as synced.
 */
#include "cli/why.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/daemon_fixture.h"

namespace quorvel::cli {
namespace {

TEST(SyncPathOfTest, EverySpellingOfAPath) {
  struct Case {
    std::string arg;
    std::string cwd;
    std::string want;  // "" for a refusal
  };
  // "/home/u/QuorvelX/a.txt" shares a string prefix with the sync directory, but relative to it
  // the path is "../QuorvelX/a.txt", so it is not inside. "../../x" from Quorvel/docs comes to
  // /home/u/x and is refused. ".." from /home/u starts at the sync directory, as that working
  // directory lies outside it, and so leads out as well.
  const Case cases[] = {
      {"/docs/a.txt", "/home/u", "/docs/a.txt"},           // a sync path
      {"/home/u/Quorvel/docs/a.txt", "/", "/docs/a.txt"},  // a local path
      {"/home/u/Quorvel", "/", "/"},
      {"/home/u/Quorvel/", "/", "/"},
      {"/home/u/QuorvelX/a.txt", "/", "/home/u/QuorvelX/a.txt"},  // not inside: a sync path
      {"docs/a.txt", "/home/u", "/docs/a.txt"},          // outside the sync dir: from its top
      {"a.txt", "/home/u/Quorvel/docs", "/docs/a.txt"},  // inside: from the working dir
      {"../b.txt", "/home/u/Quorvel/docs", "/b.txt"},
      {".", "/home/u/Quorvel/docs", "/docs"},
      {"../../x", "/home/u/Quorvel/docs", ""},
      {"..", "/home/u", ""},
      {"", "/home/u", ""},
  };
  for (const Case& c : cases) {
    auto got = syncPathOf(c.arg, "/home/u/Quorvel", c.cwd);
    // "" can stand for a refusal because a successful result starts with "/". *got is evaluated
    // only when the expectation fails, which is when there is a value to print.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.arg << " in " << c.cwd << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.arg << " in " << c.cwd;
    }
  }
}

// `quorvel why` as a process against a daemon syncing with the reference
// server.
class WhyCommandTest : public DaemonFixture {
 protected:
  bool idle() const { return statusJson()["state"] == "idle"; }
  // The lines from "Here:" to "Why:" of `why arg`.
  std::string middle(const std::string& arg) const {
    // Drops the Path and Last error lines. When a marker is missing the whole output is returned,
    // so that the failed comparison shows it. EXPECT is used since ASSERT cannot return from a
    // function that has a result.
    const testutil::ProcessResult r = run({"why", arg});
    EXPECT_EQ(r.exitCode, 0) << arg << r.err;
    const size_t from = r.out.find("Here:");
    const size_t to = r.out.find("Last error:");
    return from == std::string::npos || to == std::string::npos ? r.out
                                                                : r.out.substr(from, to - from);
  }
};

TEST_F(WhyCommandTest, FoldersNeverSyncedNamesAndPathsOutside) {
  logIn();
  home_.write("Quorvel/docs/a.txt", "a");
  home_.write("Quorvel/docs/sub/b.txt", "b");
  home_.write("outside.txt", "not synced");
  auto daemon = startDaemon();
  // The count shows that both uploads arrived, and idle that the daemon has finished its round.
  ASSERT_TRUE(waitUntil([&] { return idle() && serverFiles().size() == 2; }));
  home_.write("Quorvel/f.swp", "editor state");
  home_.write("Quorvel/.git/config", "[core]");

  // The count takes in subfolders: a.txt and sub/b.txt make 2 for /docs, while docs/sub has 1 and
  // gets the singular.
  EXPECT_EQ(middle("/docs"),
            "Here:        a directory\n"
            "Server:      a directory\n"
            "Last synced: a directory\n"
            "Action:      nothing to do\n"
            "Why:         a folder known here and on the server; 2 files below it synced\n");
  EXPECT_NE(middle("docs/sub")
                .find("Why:         a folder known here and on the server; 1 file "
                      "below it synced\n"),
            std::string::npos);
  const std::string never =
      "Action:      nothing to do\n"
      "Why:         a name this client never syncs (system, editor, temporary and version "
      "control files); left as it is on both sides\n";
  // Files and a directory differ in their Here line, so only the common end is compared.
  for (const char* path : {"/f.swp", "/.git/config", "/.git"}) {
    EXPECT_TRUE(middle(path).ends_with(never)) << path << "\n" << middle(path);
  }

  // Absolute paths of this machine outside the sync directory; a relative
  // one was refused all along.
  const std::string syncDir = home_ / "Quorvel";
  // Both exist on this machine and have no counterpart below the sync directory, so Why() refuses
  // them before it asks the daemon. The second is the parent of the sync directory itself.
  for (const std::string& arg : {home_ / "outside.txt", home_.path()}) {
    const testutil::ProcessResult r = run({"why", arg});
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_EQ(r.err, "Error: " + arg + " is outside the sync directory " + syncDir + "\n") << arg;
  }
  stopDaemon(*daemon);
}

// Most files deleted here while the daemon was stopped: the guard holds the
// deletions back, and `why` says so for each of them.
TEST_F(WhyCommandTest, HeldDeletionsSaySo) {
  logIn();
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) home_.write(fmt::format("Quorvel/f{:02}.txt", i), "x");
  auto daemon = startDaemon();
  // All files have to be synced before the stop: a missing file counts as deleted here only
  // against a record that it was once synced.
  ASSERT_TRUE(waitUntil([&] { return idle() && serverFiles().size() == kFiles; }));
  // With the daemon stopped, the next start meets all 60 deletions at once.
  stopDaemon(*daemon);
  for (int i = 0; i < kFiles; ++i) {
    std::filesystem::remove(home_ / fmt::format("Quorvel/f{:02}.txt", i));
  }
  daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return statusJson()["held_deletions"] == kFiles; }))
      << statusJson().dump();
  EXPECT_TRUE(middle("/f07.txt")
                  .ends_with("Action:      delete on the server\n"
                             "Why:         held: the deletion guard holds this deletion back; "
                             "deleted here and unchanged on the server; it is deleted there. To "
                             "carry it out, run 'quorvel stop' and then 'quorvel start "
                             "--confirm-deletions' once; to keep the file, put it back here (the "
                             "server still has it)\n"))
      << middle("/f07.txt");
  // status tells the held deletion once, on its State line.
  const std::string status = run({"status"}).out;
  EXPECT_NE(status.find("State:    mass deletion held back: 60 of 60 synced files gone here; "
                        "nothing deleted\n"
                        "          To carry it out: quorvel stop, then quorvel start "
                        "--confirm-deletions\n"
                        "          'quorvel logs --level warn' tells what it deletes, and how to "
                        "keep them\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("Last error:"), std::string::npos) << status;
  // The server still has all 60 files, so the deletions were really held and not just reported as
  // held.
  EXPECT_EQ(serverFiles().size(), kFiles);
  stopDaemon(*daemon);
}

}  // namespace
}  // namespace quorvel::cli
