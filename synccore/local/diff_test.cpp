/*
 * Checks hashing and the scans against real files, links and FIFOs made in temporary directories,
 * with expected digests computed from the same content in memory. Most scan tests lay out a tree,
 * scan it once and compare Files, Skipped and Links exactly, so both a lost entry and a surplus
 * one fail. Tests of warnings start a log capture before their first scan, because a path is
 * warned about only once. The Merkle build is checked through its root hash, by comparing trees
 * that should or should not come out equal.
 */
#include "synccore/local/diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "synccore/local/ignore_file.h"
#include "synccore/local/merkle.h"
#include "synccore/local/name_encoding.h"
#include "synccore/local/unsynced_link.h"
#include "synccore/log/logger.h"
#include "testutil/permissions.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::withoutReadOverride;

// The large file is 3 MiB and 17 bytes, so reading it takes at least four pieces, and full reads
// leave a last one of 17 bytes. That covers both the loop and a partly filled buffer.
TEST(HashFileTest, ContentOfAnySize) {
  TempDir dir;
  dir.write("empty", "");
  EXPECT_EQ(hashFile(dir / "empty").value(), kEmptySha256);
  // Longer than one read piece, and not a multiple of it.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The i * 7 part alone repeats every 256 bytes, which would make all pages alike. Adding i /
  // 4096 shifts each page by one: byte 0 is 0 and byte 4096 is 1, so swapping two neighbouring
  // pages changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  dir.write("big", big);
  EXPECT_EQ(hashFile(dir / "big").value(), sha256Hex(big));
  fs::create_symlink("big", dir / "link");
  EXPECT_EQ(hashFile(dir / "link").value(), sha256Hex(big));
}

TEST(HashFileTest, Errors) {
  TempDir dir;
  auto missing = hashFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  // The open itself succeeds for a directory; the error comes from the type check made on the
  // descriptor.
  auto directory = hashFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is(std::errc::is_a_directory));
  // A FIFO would block a plain open until a writer comes; it is refused.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(hashFile(dir / "fifo"));
}

TEST(ScanTest, EmptyOrMissingDirectory) {
  TempDir dir;
  EXPECT_TRUE(scanLocalFiles(dir.path()).empty());
  EXPECT_TRUE(scanLocalFiles(dir / "missing").empty());
  // A missing root is not reported as skipped, unlike one that exists but cannot be opened, which
  // would give "/".
  EXPECT_TRUE(scanLocalTree(dir / "missing").Skipped.empty());
}

TEST(ScanTest, TreeWithIgnoredEntriesAndLinks) {
  TempDir dir;
  const std::string root = dir / "sync";
  auto put = [&](const std::string& rel, const std::string& content) {
    dir.write("sync/" + rel, content);
  };
  put("a.txt", "alpha");
  put("docs/b.txt", "beta");
  put("docs/same.txt", "alpha");
  // The names of skipped directories apply to directories only, so this regular file is expected
  // in the result.
  put("docs/.git", "a file named like a skipped directory");
  put("docs/empty", "");
  put(".git/config", "x");
  put(".quorvel/sync_state.json", "{}");
  put("deep/er/.svn/entries", "x");
  put("deep/er/.hg/x", "x");
  // The converse case: "cache.tmp" below is ignored as a file, but a directory with the same
  // ending is entered.
  put("build.tmp/inside.txt", "in");
  for (const char* ignored : {".DS_Store", "._photo.jpg", "report.docx~", ".nfs000123", "x.swp",
                              "x.swo", "cache.tmp", "~$report.docx"}) {
    put(std::string("docs/") + ignored, "ignored");
  }
  // Near misses that must be synced. "notes.TMP" against the ignored "cache.tmp" shows that case
  // matters in the rules.
  put(".env", "env");
  put("notes.TMP", "notes");
  put("Thumbs.DB", "thumbs");
  // One link to a file, which is hashed under the link's own path, then two that are left out, for
  // different reasons.
  fs::create_symlink("a.txt", root + "/link.txt");
  fs::create_symlink("docs", root + "/linkdir");
  fs::create_symlink("nowhere", root + "/dangling");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);

  const LocalFileHashes want = {
      {"/.env", sha256Hex("env")},
      {"/Thumbs.DB", sha256Hex("thumbs")},
      {"/a.txt", sha256Hex("alpha")},
      {"/build.tmp/inside.txt", sha256Hex("in")},
      {"/docs/.git", sha256Hex("a file named like a skipped directory")},
      {"/docs/b.txt", sha256Hex("beta")},
      {"/docs/empty", std::string(kEmptySha256)},
      {"/docs/same.txt", sha256Hex("alpha")},
      {"/link.txt", sha256Hex("alpha")},
      {"/notes.TMP", sha256Hex("notes")},
  };
  EXPECT_EQ(scanLocalFiles(root), want);
  // A trailing slash on the root must not leak into the sync paths.
  EXPECT_EQ(scanLocalFiles(root + "/"), want);
  const LocalScan scan = scanLocalTree(root);
  // The FIFO is in Skipped but not in Links, since it is no link. The order is that of the walk,
  // by name within the directory.
  EXPECT_EQ(scan.Skipped, (std::vector<std::string>{"/dangling", "/fifo", "/linkdir"}));
  EXPECT_EQ(scan.Links, (std::vector<LocalScan::Link>{{"/dangling", kLinkToNothing},
                                                      {"/linkdir", kLinkToDirectory}}));

  // Handed out one by one, the scan finds the same files once each and
  // skips the same paths.
  LocalFileHashes sunk;
  // Counted separately because emplace ignores a path it already holds, so the map alone would
  // hide a file handed out twice.
  size_t calls = 0;
  const LocalScan streamed = scanLocalTreeInto(
      [&](const std::string& path, std::string hash) {
        ++calls;
        sunk.emplace(path, std::move(hash));
      },
      root);
  EXPECT_EQ(sunk, want);
  EXPECT_EQ(calls, want.size());
  EXPECT_TRUE(streamed.Files.empty());
  EXPECT_EQ(streamed.Skipped, scan.Skipped);
}

// Every link that is not synced is named with its reason, once per link
// however often it is scanned; links below a directory are found by the
// scan's rules without reading a file.
TEST(ScanTest, LinksThatAreNotSyncedAreWarnedAboutOnceEach) {
  TempDir dir;
  const std::string root = dir / "sync";
  dir.write("sync/src/arch/x86/a.h", "a");
  dir.write("sync/src/readme", "r");
  dir.write("sync/.git/objects/x", "x");
  // Gives "to-pipe" a target that exists but is neither a file nor a directory.
  ASSERT_EQ(::mkfifo((root + "/src/pipe").c_str(), 0644), 0);
  fs::create_directory_symlink("arch/x86", root + "/src/asm");
  fs::create_symlink("nowhere", root + "/src/gone");
  // A link to itself never resolves, which is a different reason from a target that does not
  // exist.
  fs::create_symlink("loop", root + "/src/loop");
  fs::create_symlink("pipe", root + "/src/to-pipe");
  fs::create_symlink("readme", root + "/src/to-readme");  // synced as the file
  fs::create_directory_symlink("src", root + "/top");
  fs::create_directory_symlink("objects", root + "/.git/hidden");  // never scanned
  // Reported like any other link to a directory until the ignore file at the end of the test names
  // it.
  fs::create_directory_symlink("src", root + "/ignored-link");

  // Has to exist before the first scan: later scans don't repeat the warnings, so a capture
  // started afterwards would see none.
  log::Capture logs(log::Level::Warn);
  const LocalScan scan = scanLocalTree(root);
  EXPECT_EQ(scan.Links, (std::vector<LocalScan::Link>{
                            {"/ignored-link", kLinkToDirectory},
                            {"/src/asm", kLinkToDirectory},
                            {"/src/gone", kLinkToNothing},
                            {"/src/loop", kLinkUnfollowable},
                            {"/src/to-pipe", kLinkToSpecialFile},
                            {"/top", kLinkToDirectory},
                        }));
  EXPECT_EQ(scan.Files.at("/src/to-readme"), sha256Hex("r"));
  // The directory behind "/top" is scanned under "/src" only; following the link would list its
  // files twice.
  EXPECT_FALSE(scan.Files.contains("/top/readme"));
  for (const LocalScan::Link& link : scan.Links) {
    EXPECT_TRUE(std::find(scan.Skipped.begin(), scan.Skipped.end(), link.path) !=
                scan.Skipped.end())
        << link.path;
  }
  // Collects everything captured so far as pairs of message and path, so calling it again later
  // shows whether a warning was added.
  const auto warned = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const log::Record& r : logs.records()) {
      out.emplace_back(r.msg, r.attr("path").value_or(""));
      EXPECT_EQ(r.attr("module"), "sync");
    }
    return out;
  };
  const auto once = warned();
  ASSERT_EQ(once.size(), scan.Links.size());
  for (size_t i = 0; i < once.size(); ++i) {
    // Comparing by index works because the scanner warns about a link and appends it to Links in
    // the same step, so both lists follow the walk.
    EXPECT_EQ(once[i], std::pair(std::string(scan.Links[i].reason), scan.Links[i].path));
  }

  // Scanned again, and walked for the links alone: no second warning.
  EXPECT_EQ(scanLocalTree(root).Links, scan.Links);
  EXPECT_EQ(unsyncedLinksBelow(root, "/").size(), scan.Links.size());
  // The paths still start at the sync root, not at the directory asked for.
  EXPECT_EQ(unsyncedLinksBelow(root, "/src"),
            (std::vector<LocalScan::Link>{{"/src/asm", kLinkToDirectory},
                                          {"/src/gone", kLinkToNothing},
                                          {"/src/loop", kLinkUnfollowable},
                                          {"/src/to-pipe", kLinkToSpecialFile}}));
  // Three ways to get nothing: a directory without links, a skipped directory that does hold one,
  // and a directory that does not exist.
  EXPECT_TRUE(unsyncedLinksBelow(root, "/src/arch").empty());
  EXPECT_TRUE(unsyncedLinksBelow(root, "/.git").empty());
  EXPECT_TRUE(unsyncedLinksBelow(root, "/missing").empty());
  EXPECT_EQ(warned(), once);

  // An ignored link is no link left out.
  const IgnoreFile ignore = IgnoreFile::Parse("ignored-link\n");
  // Six links were found before; ignoring one leaves five.
  EXPECT_EQ(unsyncedLinksBelow(root, "/", &ignore).size(), scan.Links.size() - 1);
}

TEST(ScanTest, RootRules) {
  TempDir dir;
  // Both trees hold the same file, so only the root's name can explain the empty result for
  // ".git".
  dir.write("real/a.txt", "a");
  dir.write(".git/a.txt", "a");
  // A skipped name applies to the root too.
  EXPECT_TRUE(scanLocalFiles(dir / ".git").empty());
  // A sync directory that is itself a link is followed: otherwise every
  // file in it would look deleted.
  fs::create_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(scanLocalFiles(dir / "linked"), (LocalFileHashes{{"/a.txt", sha256Hex("a")}}));
}

TEST(ScanTest, NamesThatAreNotUtf8AreHeldWithTheirServerForm) {
  TempDir dir;
  const std::string bad = "caf\xe9.txt";  // Latin-1
  // The bytes ef bf bd are U+FFFD, the replacement character, in UTF-8; it takes the place of the
  // single bad byte e9.
  const std::string badTwin = "caf\xef\xbf\xbd.txt";
  dir.write("sync/" + bad, "latin");
  // Two bad bytes, so the server form has two replacement characters. The file inside shows up
  // nowhere, because the directory is not entered.
  dir.write("sync/d\xff\xfe/inner.txt", "below a bad directory name");
  // A real file under the server form: it is synced, the bad one is not.
  dir.write("sync/ok\xe9.txt", "latin too");
  dir.write("sync/ok\xef\xbf\xbd.txt", "utf-8");
  dir.write("sync/x\xff.tmp", "ignored anyway");
  dir.write("sync/plain.txt", "plain");

  log::Capture logs(log::Level::Warn);
  const LocalScan scan = scanLocalTree(dir / "sync");
  EXPECT_EQ(scan.Files, (LocalFileHashes{{"/ok\xef\xbf\xbd.txt", sha256Hex("utf-8")},
                                         {"/plain.txt", sha256Hex("plain")}}));
  // Each bad name is followed by its server form, except "ok\xe9.txt", whose server form is a real
  // file and already in Files. The ignored "x\xff.tmp" is missing altogether.
  EXPECT_EQ(scan.Skipped, (std::vector<std::string>{"/" + bad, "/" + badTwin, "/d\xff\xfe",
                                                    "/d\xef\xbf\xbd\xef\xbf\xbd", "/ok\xe9.txt"}));
  // The local Merkle tree leaves them out the same way.
  TempDir clean;
  clean.write("ok\xef\xbf\xbd.txt", "utf-8");
  clean.write("plain.txt", "plain");
  // The second tree holds just the two files that are synced, so equal root hashes mean that the
  // bad names left no trace in the first.
  EXPECT_EQ(BuildLocalMerkleTree(dir / "sync").value().MerkleHash,
            BuildLocalMerkleTree(clean.path()).value().MerkleHash);

  // One warning per path, however often it is scanned.
  scanLocalTree(dir / "sync");
  std::map<std::string, int> warned;
  for (const log::Record& r : logs.records()) ++warned[r.attr("path").value_or("")];
  // The capture also spans the Merkle build, so that adds no warning for these paths either.
  // Server forms are held back without a warning of their own.
  EXPECT_EQ(warned,
            (std::map<std::string, int>{{"/" + bad, 1}, {"/d\xff\xfe", 1}, {"/ok\xe9.txt", 1}}));
  for (const log::Record& r : logs.records()) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_TRUE(isUtf8Name(r.line)) << "the logger escapes the name";
  }
}

// Scan and Merkle build share the walk; both are tested against entries that
// cannot be read.
class UnreadableTest : public ::testing::Test {
 protected:
  // The permissions are removed only after the files are written, since nothing could be created
  // in "locked" afterwards.
  void SetUp() override {
    dir_.write("a.txt", "a");
    dir_.write("secret.txt", "s");
    dir_.write("locked/inner.txt", "i");
    dir_.write("x/y/z/deep.txt", "d");
    ::chmod((dir_ / "secret.txt").c_str(), 0);
    ::chmod((dir_ / "locked").c_str(), 0);
    // Where permissions have no effect these entries would be readable and the expectations below
    // would fail, so the tests are skipped.
    if (!testutil::permissionsApply()) {
      GTEST_SKIP() << "permissions cannot be made to apply here";
    }
  }
  TempDir dir_;
};

TEST_F(UnreadableTest, ScanLeavesThemOut) {
  const LocalScan scan = withoutReadOverride([&] { return scanLocalTree(dir_.path()); });
  EXPECT_EQ(scan.Files,
            (LocalFileHashes{{"/a.txt", sha256Hex("a")}, {"/x/y/z/deep.txt", sha256Hex("d")}}));
  // A directory that cannot be listed is reported once, by its own path; "inner.txt" is not named
  // because the scan never learns of it. The deep file in Files shows that the walk goes on after
  // both failures.
  EXPECT_EQ(scan.Skipped, (std::vector<std::string>{"/locked", "/secret.txt"}));
}

TEST_F(UnreadableTest, MerkleDropsFilesAndFailsOnDirectories) {
  ::chmod((dir_ / "locked").c_str(), 0755);
  // "locked" was made readable again just above, because an unreadable directory would fail the
  // build before the unreadable file could be judged.
  auto tree = withoutReadOverride([&] { return BuildLocalMerkleTree(dir_.path()); });
  ASSERT_TRUE(tree);
  // The unreadable file is left out as if absent.
  auto without = BuildLocalMerkleTree(dir_.path());
  ASSERT_TRUE(without);
  // Removing a file takes write permission on its directory, not on the file, so mode 0 is no
  // obstacle.
  fs::remove(dir_ / "secret.txt");
  EXPECT_EQ(tree->MerkleHash, BuildLocalMerkleTree(dir_.path()).value().MerkleHash);
  EXPECT_NE(without->MerkleHash, tree->MerkleHash);

  // A directory three levels down that cannot be listed fails the build.
  ::chmod((dir_ / "x/y/z").c_str(), 0);
  // The scan would note such a directory in Skipped and carry on. The build returns an error
  // instead, and the original cause has to come up through all three levels.
  auto failed = withoutReadOverride([&] { return BuildLocalMerkleTree(dir_.path()); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(std::errc::permission_denied)) << failed.error().message();
}

}  // namespace
}  // namespace quorvel
