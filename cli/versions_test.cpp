// `quorvel versions` and `quorvel restore` as a process, without a daemon or
// a server: the listings of a prepared store, and bad input refused with one
// "Error: " line and exit status 1.
#include "cli/versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

// Each test gets its own home directory with a config that names the sync directory, and a version
// store filled in this process. The command then runs as a child process, so the files on disk are
// all that the two share.
class VersionsCliTest : public ::testing::Test {
 protected:
  // The order of the keep() calls fixes the numbers the tests use: listed newest first, "second"
  // is version 1 of /a.txt and "first" is version 2.
  void SetUp() override {
    sync_ = home_ / "Quorvel";
    home_.write(".quorvel/config.json", "{\"sync_dir\": \"" + sync_ + "\"}");
    // Two versions of /a.txt (the second after a deletion) and one of
    // /b.txt, which is still there.
    VersionStore store(sync_, {}, realClock());
    keep(store, "a.txt", "first", VersionReason::Download);
    keep(store, "a.txt", "second", VersionReason::Deleted);
    keep(store, "b.txt", "bee", VersionReason::Download);
    // keep() leaves the file in place, so /a.txt has to be removed here to count as deleted;
    // /b.txt stays and must not be listed by --deleted.
    ASSERT_TRUE(::unlink((sync_ + "/a.txt").c_str()) == 0);
  }
  // Writes content as the current file and then keeps that file as a version under the hash of the
  // same content, so record and file agree.
  void keep(VersionStore& store, const std::string& name, const std::string& content,
            VersionReason reason) {
    // A new file each time, as sync replaces one: the store links the old.
    ASSERT_TRUE(makeDirs(sync_, 0755));
    ASSERT_TRUE(writeFileAtomic(sync_ + "/" + name, content));
    auto dir = ContainedDir::open(sync_, "", ContainedDir::Missing::Fail, "/");
    ASSERT_TRUE(dir);
    ASSERT_TRUE(store.keep(*dir, name, "/" + name, sha256Hex(content), "", reason));
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BIN);
    // The child starts in the sync directory, so the relative "a.txt" means /a.txt.
    return testutil::runProcess(args, {.env = testutil::isolatedEnv(home_.path()), .cwd = sync_});
  }

  testutil::TempDir home_;
  std::string sync_;
};

TEST_F(VersionsCliTest, ListsTheVersionsOfAPathAndTheFilesKeptOnlyAsVersions) {
  const ProcessResult listed = run({"versions", "a.txt"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Versions of /a.txt, newest first:\n    1  ")) << listed.out;
  // The two reasons serve as markers for the order: the deletion was kept last, so its line has to
  // come before that of the download.
  const size_t deleted = listed.out.find("deleted on the server");
  const size_t replaced = listed.out.find("replaced by a download from the server");
  ASSERT_NE(deleted, std::string::npos) << listed.out;
  EXPECT_GT(replaced, deleted) << listed.out;
  EXPECT_NE(listed.out.find("    2  "), std::string::npos) << listed.out;

  const ProcessResult gone = run({"versions", "--deleted"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_NE(gone.out.find("/a.txt"), std::string::npos) << gone.out;
  EXPECT_EQ(gone.out.find("/b.txt"), std::string::npos) << gone.out;

  const ProcessResult none = run({"versions", "/c.txt"});
  EXPECT_EQ(none.out, "No versions of /c.txt are kept.\n");

  // Nothing is at /a.txt by now, so no edit has to move aside. The second restore depends on this
  // one: it finds the content of version 2 in place and changes nothing, which also shows that the
  // numbering stayed the same.
  const ProcessResult older = run({"restore", "a.txt", "--version", "2"});
  ASSERT_EQ(older.exitCode, 0) << older.err;
  EXPECT_EQ(*readFile(sync_ + "/a.txt"), "first");
  const ProcessResult same = run({"restore", "/a.txt", "--version=2"});
  EXPECT_EQ(same.out, "/a.txt already holds version 2.\n");
}

TEST_F(VersionsCliTest, BadInputIsOneErrorLineAndExitStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 0 and "two" are no numbers a listing could show and share one message; 3 is well formed but
  // beyond the two versions of /a.txt, so its message gives the range.
  const Case cases[] = {
      {{"versions"}, "Error: 'quorvel versions' needs a path or --deleted, not both\n"},
      {{"versions", "/a.txt", "--deleted"},
       "Error: 'quorvel versions' needs a path or --deleted, not both\n"},
      {{"restore", "/a.txt", "--version", "0"},
       "Error: invalid --version \"0\": give the number 'quorvel versions' shows\n"},
      {{"restore", "/a.txt", "--version", "two"},
       "Error: invalid --version \"two\": give the number 'quorvel versions' shows\n"},
      {{"restore", "/a.txt", "--version", "3"},
       "Error: /a.txt has 2 versions: choose --version 1 to 2\n"},
      {{"restore", "/c.txt"}, "Error: no versions of /c.txt are kept\n"},
      {{"restore", "/"}, "Error: / names no file in the sync directory " + sync_ + "\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 1) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
  // Only the form is checked here: the first newline is also the last character, so there is
  // exactly one line.
  const ProcessResult missing = run({"restore"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << missing.err;
}

}  // namespace
}  // namespace quorvel::cli
