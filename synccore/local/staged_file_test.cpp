/*
 * Runs staged files against real temporary directories and checks what is left on disk, in error
 * messages and in inotify events. Most tests hand bytes to a producer, let stageContent write and
 * hash them, then call replace or placeNew and compare content, mode and leftovers. InstallTest
 * stages under a temporary name unless a test asks otherwise; StagingTest repeats its cases with
 * unnamed content, so a behaviour that depends on the way of staging shows as a difference between
 * the two runs. Cleanup after a killed daemon is tested by laying out its files by hand or by
 * sweeping while a staged file is still open.
 */
#include "synccore/local/staged_file.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "synccore/testing/test_files.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test, and each parameter run, starts
// with an empty sync directory and leftovers of one cannot reach another.
class InstallTest : public ::testing::Test {
 protected:
  ContainedDir top() {
    return ContainedDir::open(sync_.path(), "", ContainedDir::Missing::Create, "/").value();
  }
  // Stages content, claiming it hashes to `claimed`.
  Result<StagedFile> stage(const std::string& content, const std::string& claimed,
                           const std::string& relDir = "") {
    // The sync path stays "/t.txt" whatever relDir is. It only labels errors here, and the hash
    // mismatch test expects it in its message.
    return stageContent(sync_.path(), relDir, claimed, "/t.txt",
                        [&](const http::BodySink& sink) { return sink(content); });
  }

  testutil::TempDir sync_;
};

// What holds for content staged either way.
class StagingTest : public InstallTest, public ::testing::WithParamInterface<StagedFile::Staging> {
 protected:
  // Hides the base's stage, so a TEST_P that calls stage(content, claimed) gets the way of staging
  // from its parameter. It takes no relDir: these tests work at the top of the sync directory.
  Result<StagedFile> stage(const std::string& content, const std::string& claimed) {
    return stageContent(
        sync_.path(), "", claimed, "/t.txt",
        [&](const http::BodySink& sink) { return sink(content); }, std::nullopt, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(BothWays, StagingTest,
                         ::testing::Values(StagedFile::Staging::Named,
                                           StagedFile::Staging::Unnamed),
                         [](const auto& info) {
                           return info.param == StagedFile::Staging::Named ? "Named" : "Unnamed";
                         });

// Unnamed content has no name anywhere until it takes its own, so a daemon
// killed meanwhile leaves nothing behind.
TEST_F(InstallTest, UnnamedContentIsNowhereUntilItTakesItsName) {
  auto stageUnnamed = [&](const std::string& content) {
    return stageContent(
        sync_.path(), "a", sha256Hex(content), "/a/t.txt",
        [&](const http::BodySink& sink) { return sink(content); }, std::nullopt,
        StagedFile::Staging::Unnamed);
  };
  {
    // The inner scope matters: its end destroys the staged file unplaced, before the next one is
    // made in the same folders.
    auto dropped = stageUnnamed("dropped");
    ASSERT_TRUE(dropped) << dropped.error().message();
    // Holds where the temporary directory's file system has unnamed files; elsewhere staging falls
    // back to a named file and the path differs.
    EXPECT_EQ(dropped->tempPath(), sync_ / ".quorvel/(unnamed)");
    EXPECT_TRUE(fs::is_empty(sync_ / ".quorvel"));
    EXPECT_TRUE(fs::is_empty(sync_ / "a"));
  }
  auto staged = stageUnnamed("kept");
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->replace("t.txt", {}, "/a/t.txt", StagedFile::DirFlush::ByCaller));
  EXPECT_EQ(sync_.read("a/t.txt"), "kept");
  EXPECT_EQ(modeOf(sync_ / "a/t.txt"), 0644 & ~currentUmask());
  struct stat st;
  ASSERT_EQ(::stat((sync_ / "a/t.txt").c_str(), &st), 0);
  // The name comes from a hard link, so a count of 1 shows that no second name for the content
  // stayed behind.
  EXPECT_EQ(st.st_nlink, 1u);
  // The stamp is read after the file took its name. Had the mode or a link changed later, it would
  // differ from this fresh stat.
  EXPECT_EQ(staged->placedStamp(), stampOf(st));
  EXPECT_TRUE(fs::is_empty(sync_ / ".quorvel"));
}

TEST_F(InstallTest, StagedContentReachesItsNameOnlyWithTheRightHash) {
  auto bad = stage("actual", sha256Hex("expected"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Errc::hash_mismatch));
  EXPECT_EQ(bad.error().message(), "hash mismatch for /t.txt: expected " + sha256Hex("expected") +
                                       ", got " + sha256Hex("actual"));
  // The failed finish ends inside stageContent, so the temporary file is already gone although the
  // caller never held a StagedFile.
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());

  auto good = stage("actual", sha256Hex("actual"), "a/b");
  ASSERT_TRUE(good) << good.error().message();
  // The content waits in the state folder, where no user's file can be
  // taken for it.
  EXPECT_EQ(downloadTemps(sync_.path()), std::vector<std::string>{good->tempPath()});
  EXPECT_EQ(fs::path(good->tempPath()).parent_path(), fs::path(sync_ / ".quorvel"));
  // The file stays private to its owner while it waits; the mode of a new file is given on the way
  // to the name, as the check after replace shows.
  EXPECT_EQ(modeOf(good->tempPath()), 0600);
  ASSERT_TRUE(good->replace("t.txt", {}, "/a/b/t.txt"));
  EXPECT_EQ(sync_.read("a/b/t.txt"), "actual");
  EXPECT_EQ(modeOf(sync_ / "a/b/t.txt"), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
}

TEST_F(InstallTest, ContentInAnyPiecesReachesItsNameWhole) {
  constexpr size_t B = kWriteBlock;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    size_t sourceOffset;  // where in a page the pieces begin
    int64_t reserved;     // 0: nothing reserved
  };
  // The sizes aim at the block buffer. With {7, 3B, B-7}, 7 bytes wait, the next piece gives B-7
  // to fill that block, then 2B whole, and leaves 7 waiting; the last B-7 completes the fourth
  // block, so finish has no remainder. {B-1, 1, B+1, 2B-1} also ends at exactly 4B, while 2B+5 and
  // 4B+3 leave a short tail.
  const Case cases[] = {
      {"one byte", {1}, 0, 0},
      {"just short of a block, then across blocks", {B - 1, 1, B + 1, 2 * B - 1}, 0, 0},
      {"whole blocks in one piece", {3 * B}, 0, 3 * B},
      {"whole blocks after a part of one", {7, 3 * B, B - 7}, 0, 0},
      {"from a source that copies slowly", {2 * B + 5, 4 * B}, 4096 - 16, 0},
      {"from a source 16 bytes into a page", {4 * B + 3}, 16, 0},
      {"shorter than reserved", {100000}, 0, 4 << 20},
      {"longer than reserved", {B, 3 * B + 11}, 0, B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    const size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), size_t{0});
    // aligned_alloc wants a size that is a multiple of the alignment. The added page covers the
    // remainder: one byte at offset 0 gives 0 + 1 = 1 page.
    const size_t pages = (total + c.sourceOffset) / 4096 + 1;
    std::unique_ptr<char, decltype(&std::free)> page(
        static_cast<char*>(std::aligned_alloc(4096, pages * 4096)), &std::free);
    char* source = page.get() + c.sourceOffset;
    // The first term repeats every 256 bytes, but i >> 9 grows by 128 per 64 KiB block, which
    // flips the top bit of each byte. Neighbouring blocks therefore differ everywhere, and one
    // written in the other's place changes the content.
    for (size_t i = 0; i < total; ++i) source[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string content(source, total);

    auto staged = stageContent(
        sync_.path(), "", sha256Hex(content), "/" + name,
        [&](const http::BodySink& sink) -> Result<> {
          size_t at = 0;
          for (size_t n : c.pieces) {
            // A sink error ends the producer at once and becomes the result of stageContent.
            QV_TRY(sink(std::string_view(source + at, n)));
            at += n;
          }
          return {};
        },
        c.reserved > 0 ? std::optional<int64_t>(c.reserved) : std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->replace(name, {}, "/" + name));
    // Compared as a bool so that a failure does not print hundreds of kilobytes of binary content.
    EXPECT_TRUE(sync_.read(name) == content);
    // Room reserved past the content's end is given back.
    struct stat st;
    ASSERT_EQ(::stat((sync_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(total));
    // st_blocks counts units of 512 bytes. The 1 MiB of slack absorbs the file system's own
    // rounding, yet catches the case that reserves 4 MiB for 100000 bytes: keeping 4194304 would
    // exceed the limit of 1148576.
    EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(total + (1 << 20)));
  }
}

// What a watcher of the target's directory hears of a placement: the rename
// onto a taken name, the rename or the link onto a free one, and nothing
// that tells of a write under it, nor of any other name.
TEST_P(StagingTest, PlacingTellsAWatcherOfTheNameOnly) {
  sync_.write("old.txt", "old");
  // Non-blocking, so the read loop below ends with an error once the queue is empty instead of
  // waiting for another event.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeIn{in};
  // Added after old.txt is written, so its creation is not heard. A watch does not reach into
  // subdirectories, so files inside the state folder go unheard too.
  ASSERT_GE(::inotify_add_watch(in, sync_.path().c_str(), IN_ALL_EVENTS), 0);

  // Three whole blocks and 5 bytes, so both the block writes and the final short write happen
  // while the watch is active.
  const std::string content(3 * kWriteBlock + 5, 'c');
  auto replacing = stage(content, sha256Hex(content));
  ASSERT_TRUE(replacing);
  ASSERT_TRUE(replacing->replace("old.txt", {sha256Hex("old")}, "/old.txt"));
  auto fresh = stage("new", sha256Hex("new"));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->placeNew("new.txt", sha256Hex("new")).value(), StagedFile::Placed::Written);

  std::vector<std::pair<std::string, uint32_t>> heard;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // Events without a name concern the watched directory itself. Otherwise len includes padding
      // zeros, and building the string from a C string stops at the first of them.
      const std::string name = e->len > 0 ? e->name : "";
      // What tells of a name or a content (not of reading old.txt, nor of
      // the state folder's creation).
      const uint32_t told = e->mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
      if (!name.empty() && told != 0 && !(e->mask & IN_ISDIR)) heard.emplace_back(name, told);
      // Events vary in length: the next header begins after this one's name field, whose padded
      // size is len.
      p += sizeof(inotify_event) + e->len;
    }
  }
  const bool linked = GetParam() == StagedFile::Staging::Unnamed;
  // Compared as a whole, in order and with exact masks, so an extra IN_MODIFY, a close after
  // writing or a temporary name in this directory fails the test. Replacing old.txt is a rename in
  // both modes; only the free name differs, as unnamed content is linked there.
  std::vector<std::pair<std::string, uint32_t>> named = {
      {"old.txt", IN_MOVED_TO}, {"new.txt", linked ? IN_CREATE : IN_MOVED_TO}};
  EXPECT_EQ(heard, named);
}

TEST_F(InstallTest, OnlyLeftoversOfThisProgramAreRemoved) {
  // A killed daemon's temporary files: in the state folder, and one beside
  // its target with the record that names it.
  sync_.write(".quorvel/.quorvel-dl-123", "partial");
  // The shared number ties a record to its file: this one leads to docs/deep/.quorvel-dl-77.tmp.
  // An empty record, as for 78, means the top of the sync directory.
  sync_.write(".quorvel/.quorvel-dl-77.at", "docs/deep");
  sync_.write("docs/deep/.quorvel-dl-77.tmp", "partial too");
  sync_.write(".quorvel/.quorvel-dl-78.at", "");
  sync_.write(".quorvel-dl-78.tmp", "partial at the top");
  // A record whose file reached its name, and a record that leads out.
  sync_.write(".quorvel/.quorvel-dl-79.at", "docs");
  testutil::TempDir outside;  // beside the sync directory
  outside.write(".quorvel-dl-80.tmp", "not in the sync directory");
  sync_.write(".quorvel/.quorvel-dl-80.at", "../" + fs::path(outside.path()).filename().string());
  // The user's own files of such names stay, wherever they are.
  for (const char* name : {".quorvel-dl-123", "docs/.quorvel-dl-4294967295",
                           "docs/deep/.quorvel-dl-5.tmp", ".quorvel/.quorvel-dl-notes"}) {
    // Each name misses one condition: the first two look like temporaries but lie outside the
    // state folder, number 5 has no record, and "notes" is not a number.
    sync_.write(name, "a user's file");
  }

  auto removed = removeLeftoverDownloads(sync_.path());
  // The order of removal is not part of the contract. After sorting, "/.quorvel-dl-78.tmp" comes
  // first because '-' sorts before '/'.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"/.quorvel-dl-78.tmp", "/.quorvel/.quorvel-dl-123",
                                               "/docs/deep/.quorvel-dl-77.tmp"}));
  for (const char* name : {".quorvel-dl-123", "docs/.quorvel-dl-4294967295",
                           "docs/deep/.quorvel-dl-5.tmp", ".quorvel/.quorvel-dl-notes"}) {
    EXPECT_EQ(sync_.read(name), "a user's file") << name;
  }
  EXPECT_EQ(outside.read(".quorvel-dl-80.tmp"), "not in the sync directory");
  for (const auto& e : fs::directory_iterator(sync_ / ".quorvel")) {
    // Records go even when no file was removed for them, as with 79 and 80, and they are not
    // listed among the removed files.
    EXPECT_FALSE(e.path().string().ends_with(".at")) << e.path() << " stays";
  }
}

// A target on another file system than the state folder: a rename cannot
// carry the file across, so it waits beside its target under a name the
// scan ignores, recorded in the state folder until it reaches its name.
TEST_F(InstallTest, AcrossFileSystemsTheTemporaryWaitsBesideItsTarget) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real path afterwards.
  std::string otherDir = "/dev/shm/quorvel-test-XXXXXX";
  struct stat a, b;
  if (::mkdtemp(otherDir.data()) == nullptr || ::stat(otherDir.c_str(), &a) != 0 ||
      ::stat(sync_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } removeOther{otherDir};
  // Linking the state folder to the other file system gives the target directory and the state
  // folder different devices without needing a mount.
  fs::create_symlink(otherDir, sync_ / ".quorvel");
  auto staged = stage("content", sha256Hex("content"), "d");
  ASSERT_TRUE(staged) << staged.error().message();
  const std::string temp = staged->tempPath();
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(sync_ / "d"));
  EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
  EXPECT_EQ(modeOf(temp), 0600);
  // The prefix ".quorvel-dl-" is 12 characters and stem() drops ".tmp", so ".quorvel-dl-123.tmp"
  // yields "123".
  const std::string number = fs::path(temp).stem().string().substr(12);
  EXPECT_EQ(readFile(otherDir + "/.quorvel-dl-" + number + ".at").value_or(""), "d");

  // A killed daemon's copy of it is removed at the next start.
  EXPECT_EQ(removeLeftoverDownloads(sync_.path()),
            std::vector<std::string>{"/d/" + fs::path(temp).filename().string()});
  EXPECT_FALSE(fs::exists(temp));

  auto again = stage("content", sha256Hex("content"), "d");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->replace("f.txt", {}, "/d/f.txt"));
  EXPECT_EQ(sync_.read("d/f.txt"), "content");
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
  // The record must go with the temporary name once the content is placed, or the next start would
  // look for a file that no longer exists.
  EXPECT_TRUE(fs::is_empty(otherDir));
}

TEST_F(InstallTest, AFailingProducerLeavesNothingBehind) {
  // The sink is never called, so not even the target directory may be created.
  auto r = stageContent(sync_.path(), "never/made", sha256Hex("x"), "/never/made/x",
                        [](const http::BodySink&) -> Result<> { return fail(Error("refused")); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(sync_ / "never"));
  auto cut = stageContent(sync_.path(), "", sha256Hex("whole"), "/x",
                          [](const http::BodySink& sink) -> Result<> {
                            // These two bytes do not match the claimed hash either, but the
                            // producer's own error is the one reported, since a failed producer
                            // ends staging before the hash is compared.
                            QV_TRY(sink("wh"));
                            return fail(Error("connection closed"));
                          });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "connection closed");
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
}

TEST_P(StagingTest, ReplacingKeepsTheModeAndOnlyKnownContent) {
  sync_.write("run.sh", "old");
  ::chmod((sync_ / "run.sh").c_str(), 0750);
  auto staged = stage("new", sha256Hex("new"));
  ASSERT_TRUE(staged);
  // 0750 has execute bits that the 0644 default lacks, so the mode checked below can only come
  // from the replaced file.
  ASSERT_TRUE(staged->replace("run.sh", {sha256Hex("old")}, "/run.sh"));
  EXPECT_EQ(sync_.read("run.sh"), "new");
  EXPECT_EQ(modeOf(sync_ / "run.sh"), 0750);

  // Content that is neither the allowed one nor the incoming one stays.
  sync_.write("edited.txt", "user's edit");
  auto other = stage("server", sha256Hex("server"));
  ASSERT_TRUE(other);
  auto refused = other->replace("edited.txt", {sha256Hex("last synced")}, "/edited.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "/edited.txt changed locally since it was last synced; left in place");
  EXPECT_EQ(sync_.read("edited.txt"), "user's edit");

  // The incoming content itself is never an edit to protect.
  sync_.write("same.txt", "server");
  auto same = stage("server", sha256Hex("server"));
  ASSERT_TRUE(same);
  // The allowed list is empty, so what lets this through is the match between the file's content
  // and the staged content.
  EXPECT_TRUE(same->replace("same.txt", {}, "/same.txt"));
}

TEST_P(StagingTest, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  testutil::TempDir outside;
  outside.write("target.txt", "keep me");
  fs::create_symlink(outside / "target.txt", sync_ / "link.txt");
  auto staged = stage("new", sha256Hex("new"));
  ASSERT_TRUE(staged);
  // The link target's hash is allowed on purpose: a replace that followed the link would pass the
  // content check and overwrite the outside file.
  ASSERT_TRUE(staged->replace("link.txt", {sha256Hex("keep me")}, "/link.txt"));
  EXPECT_EQ(outside.read("target.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(sync_ / "link.txt"));
  EXPECT_EQ(sync_.read("link.txt"), "new");
  // A link lends no mode, so the new file gets the default.
  EXPECT_EQ(modeOf(sync_ / "link.txt"), 0644 & ~currentUmask());
}

TEST_P(StagingTest, PlaceNewNeverReplaces) {
  sync_.write("taken.txt", "other");
  sync_.write("copy.txt", "content");
  // One staged file serves all three attempts. Occupied and AlreadyThere leave it waiting, which
  // the later Written proves; the free name has to come last because being placed uses the staged
  // content up.
  auto staged = stage("content", sha256Hex("content"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->placeNew("taken.txt", sha256Hex("content")).value(),
            StagedFile::Placed::Occupied);
  EXPECT_EQ(sync_.read("taken.txt"), "other");
  EXPECT_EQ(staged->placeNew("copy.txt", sha256Hex("content")).value(),
            StagedFile::Placed::AlreadyThere);
  EXPECT_EQ(staged->placeNew("free.txt", sha256Hex("content")).value(),
            StagedFile::Placed::Written);
  EXPECT_EQ(sync_.read("free.txt"), "content");
  EXPECT_EQ(modeOf(sync_ / "free.txt"), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(sync_.path()).empty());
}

TEST_F(InstallTest, CheckUnchangedBeforeRemoval) {
  sync_.write("a.txt", "synced");
  const ContainedDir dir = top();
  EXPECT_TRUE(checkUnchanged(dir, "a.txt", {sha256Hex("synced")}, "/a.txt"));
  // A missing file has no edit to lose, so it passes even with nothing allowed.
  EXPECT_TRUE(checkUnchanged(dir, "missing.txt", {}, "/missing.txt"));
  auto edited = checkUnchanged(dir, "a.txt", {sha256Hex("older")}, "/a.txt");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(),
            "/a.txt changed locally since it was last synced; left in place");
  // With no staged content to compare against, an empty list refuses an existing file whatever it
  // holds.
  EXPECT_FALSE(checkUnchanged(dir, "a.txt", {}, "/a.txt"));
}

}  // namespace
}  // namespace quorvel
