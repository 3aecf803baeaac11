#include "synccore/local/hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "synccore/local/diff.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

const std::string kWrong = std::string(64, 'f');

// Sets a file's modification time to `ago` before now.
void backdate(const std::string& path, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const struct timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = ns.count() / 1'000'000'000, .tv_nsec = ns.count() % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

FileStamp stampAt(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return stampOf(st);
}

class HashCacheTest : public ::testing::Test {
 protected:
  // What a scan with the cache says of /a.txt after the cache was told that
  // its content hashes to kWrong: kWrong when the scan trusted the cache and
  // did not read the file.
  std::string scanned() {
    HashCache cache(dir_.path());
    cache.Load();
    return scanLocalTree(dir_.path(), &cache).Files.at("/a.txt");
  }
  void cacheWrongHash() {
    HashCache cache(dir_.path());
    cache.Load();
    cache.Put("/a.txt", stampAt(file()), kWrong);
    ASSERT_TRUE(cache.Save());
  }
  std::string file() const { return dir_ / "a.txt"; }

  TempDir dir_;
};

TEST_F(HashCacheTest, AFileWhoseStampIsUnchangedIsNotReadAgain) {
  dir_.write("a.txt", "content");
  backdate(file(), 60s);
  cacheWrongHash();
  EXPECT_EQ(scanned(), kWrong);  // taken from the cache
}

// Every way a file's content can change shows in its stamp, or the entry
// is not trusted: the scan reads the file again.
TEST_F(HashCacheTest, AnEntryIsNotTrustedOnceTheFileMayHaveChanged) {
  const auto keepTime = [](const std::string& f, const FileStamp& before) {
    const struct timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = before.mtimeNs / 1'000'000'000, .tv_nsec = before.mtimeNs % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    bool writtenLongAgo;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten, same size and time (only its ctime moves)", true,
       [&](const std::string& f) {
         const FileStamp before = stampAt(f);
         ASSERT_TRUE(writeFile(f, "CONTENT", 0644));
         keepTime(f, before);
       }},
      {"replaced by another file of the same size and time", true,
       [&](const std::string& f) {
         const FileStamp before = stampAt(f);
         ASSERT_TRUE(writeFileAtomic(f, "CONTENT"));
         keepTime(f, before);
       }},
      // Its time is that of its hashing: a write in the same tick would
      // leave the stamp as it is.
      {"written just before it was hashed (racily clean)", false, [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("a.txt", "content");
    if (c.writtenLongAgo) backdate(file(), 60s);
    cacheWrongHash();
    c.change(file());
    EXPECT_EQ(scanned(), hashFile(file()).value());
  }
}

TEST_F(HashCacheTest, ACacheFileReadOnlyInPartIsNotTrusted) {
  dir_.write("a.txt", "content");
  backdate(file(), 60s);
  cacheWrongHash();
  const std::string cachePath = dir_ / ".quorvel/hash_cache";
  const std::string whole = readFile(cachePath).value();
  const std::string truth = hashFile(file()).value();
  for (const std::string& damaged :
       {whole.substr(0, whole.size() - 2), whole.substr(0, whole.size() / 2),
        std::string("garbage\n"), "quorvel hash cache 9\n" + whole.substr(whole.find('\n') + 1)}) {
    ASSERT_TRUE(writeFile(cachePath, damaged, 0600));
    EXPECT_EQ(scanned(), truth);
  }
}

TEST_F(HashCacheTest, EntriesOfFilesGoneLeaveWithTheNextFullScan) {
  dir_.write("a.txt", "a");
  dir_.write("odd\nname\\.txt", "b");
  HashCache cache(dir_.path());
  scanLocalTree(dir_.path(), &cache);
  ASSERT_TRUE(cache.Save());
  HashCache reread(dir_.path());
  reread.Load();
  EXPECT_EQ(reread.size(), 2u);  // names with a line break and a backslash included

  fs::remove(file());
  scanLocalTree(dir_.path(), &reread);
  ASSERT_TRUE(reread.Save());
  HashCache after(dir_.path());
  after.Load();
  EXPECT_EQ(after.size(), 1u);
}

// A file renamed onto its name after its last write (how downloads and
// many editors put files in place) changed later than it was written: any
// write since would give it a later modification time, so its entry is
// trusted at once. A file just written is not (racily clean).
TEST_F(HashCacheTest, AFileRenamedIntoPlaceAfterItsLastWriteIsTrustedAtOnce) {
  dir_.write("a.tmp", "content");
  // Written a tick before the rename, however coarse the clock.
  backdate(dir_ / "a.tmp", 1s);
  ASSERT_EQ(::rename((dir_ / "a.tmp").c_str(), file().c_str()), 0);
  const FileStamp placed = stampAt(file());
  ASSERT_LT(placed.mtimeNs, placed.ctimeNs);
  dir_.write("b.txt", "content");
  const FileStamp written = stampAt(dir_ / "b.txt");
  ASSERT_EQ(written.mtimeNs, written.ctimeNs);

  HashCache cache(dir_.path());
  cache.Put("/a.txt", placed, kWrong);
  cache.Put("/b.txt", written, kWrong);
  EXPECT_EQ(cache.Lookup("/a.txt", placed), kWrong);
  EXPECT_FALSE(cache.Lookup("/b.txt", written));
}

// A racily clean entry is read again once its file's time is clearly past,
// and trusted from then on, unless the file changed or time ran out.
TEST_F(HashCacheTest, SettlingReadsRacilyCleanFilesAgain) {
  constexpr auto kWindow = 100ms;
  struct Case {
    const char* what;
    bool changed;
    bool timeLeft;
    bool trusted;
  };
  for (const Case& c :
       {Case{"unchanged", false, true, true}, Case{"changed since", true, true, false},
        Case{"no time left", false, false, false}}) {
    SCOPED_TRACE(c.what);
    dir_.write("a.txt", "content");
    const FileStamp stamp = stampAt(file());
    HashCache cache(dir_.path(), kWindow);
    // Hashed right after it was written: racily clean.
    cache.Put("/a.txt", stamp, kWrong);
    ASSERT_FALSE(cache.Lookup("/a.txt", stamp));
    std::this_thread::sleep_for(kWindow + 50ms);
    if (c.changed) dir_.write("a.txt", "CONTENT");
    cache.Settle(std::chrono::steady_clock::now() + (c.timeLeft ? 60s : -1s));
    ASSERT_TRUE(cache.Save());

    HashCache reread(dir_.path(), kWindow);
    reread.Load();
    const auto known = reread.Lookup("/a.txt", stamp);
    EXPECT_EQ(known.has_value(), c.trusted);
    if (known) {
      EXPECT_EQ(*known, hashFile(file()).value());
    }
  }
}

// Every hash comes back as it was put, lower-case hex or not, and the hex
// ones through the cache file as well.
TEST_F(HashCacheTest, HashesComeBackAsPut) {
  const FileStamp stamp{.size = 7, .mtimeNs = 1, .inode = 9, .ctimeNs = 2};
  const std::string hex = sha256Hex("content");
  const std::vector<std::string> hashes = {hex,
                                           std::string(64, '0'),
                                           "0123456789abcdef" + std::string(48, 'f'),
                                           std::string(64, 'F'),
                                           hex.substr(0, 63) + "g",
                                           hex.substr(1),
                                           "h1",
                                           ""};
  HashCache cache(dir_.path());
  for (size_t i = 0; i < hashes.size(); ++i) {
    cache.Put("/f" + std::to_string(i), stamp, hashes[i]);
  }
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(cache.Lookup("/f" + std::to_string(i), stamp), hashes[i]) << i;
  }
  HashCache hexOnly(dir_.path());
  for (size_t i = 0; i < 3; ++i) hexOnly.Put("/f" + std::to_string(i), stamp, hashes[i]);
  ASSERT_TRUE(hexOnly.Save());
  HashCache reread(dir_.path());
  reread.Load();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reread.Lookup("/f" + std::to_string(i), stamp), hashes[i]) << i;
  }
}

}  // namespace
}  // namespace quorvel
