/*
 * Checks how the configuration and the PID file are read, written and refused, mostly through real
 * files below a temporary HOME. Tests either place raw text in the file and load it, or save a
 * configuration and then look at its text, modes and directory. Rate parsing needs no files and is
 * tested on its own. The last tests show that nothing written in the PID file makes a process
 * count as the daemon.
 */
#include "cli/config.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

// Gives each test a fresh, empty HOME, from which the configuration and PID paths are derived, so
// the user's own files stay untouched. HOME belongs to the whole process, so these tests must not
// run in parallel threads.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // getenv() gives null when HOME is unset, and a std::string must not be built from null. The
    // value is copied because setenv() may invalidate the pointer.
    oldHome_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", oldHome_.c_str(), 1); }

  // Goes round SaveConfig, so that tests can store text it would not write.
  void writeConfig(std::string_view text) { home_.write(".quorvel/config.json", text); }

  testutil::TempDir home_;
  std::string oldHome_;
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ServerURL, "http://localhost:8080");
  EXPECT_EQ(c->SyncDir, home_ / "Quorvel");
  EXPECT_EQ(c->Token, "");
  EXPECT_EQ(c->Email, "");
  EXPECT_EQ(c->UserID, "");
}

TEST_F(ConfigTest, FileValuesOverDefaults) {
  // One key with a value, one null and one unknown: only the first may change anything.
  writeConfig(R"({"token":"t1","server_url":null,"extra":5})");
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Token, "t1");
  EXPECT_EQ(c->ServerURL, "http://localhost:8080");
  EXPECT_EQ(c->SyncDir, home_ / "Quorvel");

  // An empty string is a value, unlike null, and replaces the default.
  writeConfig(R"({"server_url":""})");
  EXPECT_EQ(LoadConfig()->ServerURL, "");
}

TEST_F(ConfigTest, VersionLimitsAreReadWrittenOnlyWhenSetAndChecked) {
  auto plain = LoadConfig();
  ASSERT_TRUE(plain);
  EXPECT_EQ(encodeConfig(*plain).find("versions"), std::string::npos);
  auto limits = versionLimitsOf(*plain);
  ASSERT_TRUE(limits);
  // The 30 days are filled in by versionLimitsOf; the configuration itself keeps the key unset,
  // which is why nothing about versions was encoded above.
  EXPECT_EQ(limits->maxAge, std::chrono::days(30));
  // No byte limit must stay distinct from a limit of 0, which keeps no versions.
  EXPECT_FALSE(limits->maxBytes);

  writeConfig(R"({"versions_max_age_days": 7, "versions_max_bytes": 0})");
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*decodeConfig(encodeConfig(*c)), *c);
  limits = versionLimitsOf(*c);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->maxAge, std::chrono::days(7));
  // An empty optional does not equal 0, so this also shows that the 0 survived loading.
  EXPECT_EQ(limits->maxBytes, 0);

  c->VersionsMaxAgeDays = 0;
  EXPECT_EQ(versionLimitsOf(*c).error().message(),
            "invalid versions_max_age_days 0 in " + configPath() + ": it must be 1 or more");
  // The age is made valid again so that the error below can only come from the byte limit.
  c->VersionsMaxAgeDays.reset();
  c->VersionsMaxBytes = -1;
  EXPECT_EQ(versionLimitsOf(*c).error().message(),
            "invalid versions_max_bytes -1 in " + configPath() + ": it must be 0 or more");
}

TEST_F(ConfigTest, DamagedFileFails) {
  // In order: an existing but empty file, text that is no JSON, a value of the wrong type, a
  // second value after the first, and a top level that is no object. The empty file must not pass
  // for a missing one, which gives defaults.
  for (const char* text : {"", "not json", R"({"token":5})", "{} {}", "[]"}) {
    writeConfig(text);
    auto c = LoadConfig();
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().is(Errc::damaged)) << text;
    EXPECT_TRUE(c.error().message().starts_with("the configuration file " + configPath()))
        << c.error().message();
  }
}

TEST(ByteRateTest, ParsesSuffixesAndFormatsTheShortestForm) {
  struct Case {
    const char* text;
    int64_t rate;
    const char* shown;
  };
  // 1025 is no multiple of 1024 and stays a plain number, while 1536K is a whole number of K but
  // not of M. 1048576G is 2^20 times 2^30, or 2^50, and is accepted; 1048577G is refused below.
  // The int64_t operands keep 3 << 30 and 1 << 50 from overflowing an int.
  for (const Case& c :
       {Case{"1024", 1024, "1K"}, Case{"1025", 1025, "1025"}, Case{"2M", 2 << 20, "2M"},
        Case{"2m", 2 << 20, "2M"}, Case{"1536k", 1536 << 10, "1536K"},
        Case{"3G", int64_t{3} << 30, "3G"}, Case{"1048576G", int64_t{1} << 50, "1048576G"}}) {
    auto r = parseByteRate(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.rate) << c.text;
    EXPECT_EQ(formatByteRate(*r), c.shown) << c.text;
  }
  for (const char* bad :
       {"", "K", "1023", "0", "-5", "2 M", "2MB", "1.5M", "1048577G", "99999999999999999999"}) {
    EXPECT_FALSE(parseByteRate(bad)) << bad;
  }
}

// The rates in the file: a text as config writes it or a plain number of
// bytes; anything else is a damaged file, not a silent "unlimited".
TEST_F(ConfigTest, RatesInTheFile) {
  writeConfig(R"({"max_upload_rate":"2M","max_download_rate":4096})");
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->MaxUploadRate, int64_t{2} << 20);
  EXPECT_EQ(c->MaxDownloadRate, 4096);
  // Saving writes both rates as text, so the one read as the plain number 4096 must come back
  // equal from its text form.
  ASSERT_TRUE(SaveConfig(*c));
  EXPECT_EQ(LoadConfig().value(), *c);

  // The number 12 is damaged too: the minimum of 1024 holds for plain numbers as well as for
  // texts.
  for (const char* text : {R"({"max_upload_rate":"fast"})", R"({"max_download_rate":12})",
                           R"({"max_download_rate":true})"}) {
    writeConfig(text);
    auto damaged = LoadConfig();
    ASSERT_FALSE(damaged) << text;
    EXPECT_TRUE(damaged.error().is(Errc::damaged)) << text;
  }
}

TEST_F(ConfigTest, SaveWritesExactTextAndReadsBack) {
  ClientConfig c{"http://h:1/", "a&b<c>", "me@x", "u1", "/sync"};
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_EQ(home_.read(".quorvel/config.json"),
            "{\n  \"server_url\": \"http://h:1/\",\n  \"token\": \"a\\u0026b\\u003cc\\u003e\",\n"
            "  \"email\": \"me@x\",\n  \"user_id\": \"u1\",\n  \"sync_dir\": \"/sync\"\n}");
  EXPECT_EQ(LoadConfig().value(), c);

  struct stat st;
  ASSERT_EQ(::stat((home_ / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ / ".quorvel/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ca_file is written only when set, so a file without it stays as it was.
TEST_F(ConfigTest, CaFileIsKeptWhenSet) {
  ClientConfig c{"https://h/", "t", "e", "u", "/sync", "/etc/team-ca.pem"};
  ASSERT_TRUE(SaveConfig(c));
  // The end of the text is compared because ca_file, when set, follows sync_dir directly and is
  // the last key here.
  EXPECT_TRUE(home_.read(".quorvel/config.json")
                  .ends_with("\"sync_dir\": \"/sync\",\n  \"ca_file\": \"/etc/team-ca.pem\"\n}"));
  EXPECT_EQ(LoadConfig().value(), c);
  c.CaFile.clear();
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_EQ(home_.read(".quorvel/config.json").find("ca_file"), std::string::npos);
  EXPECT_EQ(LoadConfig().value(), c);
}

// The file holds the token: every save leaves it and its directory to the
// user alone, whatever modes they had.
TEST_F(ConfigTest, SaveTightensModesAndLeavesNoTemporaryFiles) {
  // The first save creates the file and directory, the chmod calls loosen them, and the second
  // save has to tighten what already exists.
  ASSERT_TRUE(SaveConfig(defaultConfig()));
  ASSERT_EQ(::chmod((home_ / ".quorvel/config.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home_ / ".quorvel").c_str(), 0755), 0);
  ASSERT_TRUE(SaveConfig(ClientConfig{"s", "t", "e", "u", "d"}));
  struct stat st;
  ASSERT_EQ(::stat((home_ / ".quorvel/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(LoadConfig()->Token, "t");
  // The one entry is config.json itself; a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".quorvel"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ConfigTest, FailedSaveKeepsOldFile) {
  ASSERT_TRUE(SaveConfig(ClientConfig{"s", "old", "e", "u", "d"}));
  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead,
  // which the test can check.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // 16 bytes are fewer than the configuration's text needs. Only the soft limit is lowered, so
  // that it can be raised again afterwards.
  struct rlimit tiny = {16, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = SaveConfig(ClientConfig{"s", "new", "e", "u", "d"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Checked only after limit and handler are restored, as an early return would leave both in
  // force for later tests.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::file_too_large)) << r.error().message();
  EXPECT_EQ(LoadConfig()->Token, "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".quorvel"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ConfigTest, NoHomeGivesRelativePaths) {
  ::unsetenv("HOME");
  // Without HOME the paths have no leading directory at all, not even "./"; TearDown sets the
  // variable again.
  EXPECT_EQ(configPath(), ".quorvel/config.json");
  EXPECT_EQ(pidFilePath(), ".quorvel/daemon.pid");
  EXPECT_EQ(defaultConfig().SyncDir, "Quorvel");
}

TEST_F(ConfigTest, PidFileRoundTrip) {
  ASSERT_TRUE(writePID(4321));
  // The id is stored as bare decimal digits without a line break.
  EXPECT_EQ(home_.read(".quorvel/daemon.pid"), "4321");
  struct stat st;
  ASSERT_EQ(::stat((home_ / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  removePID();  // another process's file stays
  EXPECT_EQ(home_.read(".quorvel/daemon.pid"), "4321");
  // With its own id in the file, this process may remove it.
  ASSERT_TRUE(writePID(::getpid()));
  removePID();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quorvel/daemon.pid"));
  removePID();  // a missing file is fine
}

TEST_F(ConfigTest, PidFileContentThatIsNoDaemon) {
  EXPECT_FALSE(isDaemonRunning());  // no file
  const std::string self = std::to_string(::getpid());
  // The test's own id names a live process and still does not count, since the daemon lock decides
  // and nobody holds it here. The other texts must be neither accepted nor cause a failure.
  for (const std::string& text : {self, self + "\n", std::string(""), std::string("abc"),
                                  std::string("0"), std::string("-1"), std::string(" 1")}) {
    home_.write(".quorvel/daemon.pid", text);
    EXPECT_FALSE(isDaemonRunning()) << "content: '" << text << "'";
  }
}

TEST_F(ConfigTest, LiveUnrelatedProcessIsNoDaemon) {
  // A recorded id reused by some other live process must not count.
  pid_t child = ::fork();
  // The child only waits, so its id stays live during the check. Should it wake, _exit() keeps it
  // from running the rest of the tests.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(writePID(child));
  EXPECT_FALSE(isDaemonRunning());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quorvel::cli
