/*
 * Checks the logs command from its parsing functions up to the finished archive. Option parsing,
 * the level filter and token shortening are called directly with tables of inputs and expected
 * values. Showing and exporting run the built program as a child process, with one temporary
 * directory as its home and another as its working directory, and compare exit codes and streams.
 * The export tests then find the archive in the working directory, load its entries into memory
 * through libzip and delete it, so that one test can export twice.
 */
#include "cli/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "cli/config.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessResult;

TEST(LogsArgsTest, OptionTable) {
  struct Case {
    Args args;
    // Compared as a whole, so the fields a case leaves out must keep their defaults: {.lines = 5}
    // also demands no follow, no export and an empty level.
    LogsOptions want;
  };
  // An unreadable count leaves the earlier value standing, while a level is stored as given:
  // "--lines abc" keeps 50, but "--level -f" stores "-f".
  const Case cases[] = {
      {{}, {}},
      {{"-n", "5"}, {.lines = 5}},
      {{"--lines", "7"}, {.lines = 7}},
      {{"-n"}, {}},                              // no value: ignored
      {{"--lines", "abc"}, {}},                  // not a number: unchanged
      {{"-n", "3", "-n", "abc"}, {.lines = 3}},  // the last readable count wins
      {{"-n", "3", "--lines", "9"}, {.lines = 9}},
      {{"-n", "-f"}, {}},  // -f is the value, not an option
      {{"-n", "-5"}, {.lines = -5}},
      {{"--lines", " 12abc", "--follow"}, {.lines = 12, .follow = true}},
      {{"--level", "-f"}, {.level = "-f"}},
      {{"--level", "warn", "--level", "error"}, {.level = "error"}},
      {{"--level"}, {}},
      {{"--level", ""}, {}},
      {{"-f", "--export"}, {.follow = true, .exportArchive = true}},
      {{"extra", "--LEVEL", "warn", "-F", "-nn", "5"}, {}},  // unknown words are ignored
      // A value in the option's own word.
      {{"--lines=3"}, {.lines = 3}},
      {{"-n3"}, {.lines = 3}},
      {{"-n", "2", "-n-4"}, {.lines = -4}},
      {{"--level=warn"}, {.level = "warn"}},
      {{"--level=", "--lines="}, {}},
      {{"--follow=yes", "--export=no"}, {}},  // options without a value take none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLogsArgs(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(LogsArgsTest, CountFromTheStartOfTheValue) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  };
  // Twenty nines exceed the nineteen-digit maximum of long long and are clamped, while
  // 9223372036854775807 is that maximum and must come through unchanged. A digit must follow the
  // sign directly, so "+ 5" gives nothing; "0x10" stops at the x and gives 0.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {" \t\n9", 9},
      {"12abc", 12},
      {"0x10", 0},
      {"3.9", 3},
      {"99999999999999999999", LLONG_MAX},
      {"-99999999999999999999", LLONG_MIN},
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+ 5", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCount(c.text), c.want) << c.text;
}

TEST(LogsArgsTest, LevelFilter) {
  struct Case {
    const char* line;
    const char* level;
    bool want;
  };
  // The level is raised to upper case but the line is not, so "info" looks for "level=INFO" and
  // misses "level=info". "err" becomes "level=ERR", which is found inside "level=ERROR".
  const Case cases[] = {
      {"time=t level=WARN msg=x", "warn", true},
      {"time=t level=WARN msg=x", "WARN", true},
      {"time=t level=ERROR msg=x", "err", true},  // a prefix of the level name
      {"time=t level=INFO msg=x", "warn", false},
      {"time=t level=info msg=x", "info", false},
      {"time=t level=INFO msg=\"a level=WARN b\"", "warn", true},  // anywhere in the line
      {"anything", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesLevel(c.line, c.level), c.want) << c.line;
}

TEST(LogsArgsTest, TokenIsNeverShownWhole) {
  struct Case {
    const char* token;
    const char* want;
  };
  // The boundary lies between eight and nine bytes: the first eight bytes of an eight-byte token
  // would be the whole token, so none are shown, while a nine-byte token shows eight and hides
  // one.
  const Case cases[] = {
      {"", ""},
      {"a", "..."},
      {"12345678", "..."},
      {"123456789", "12345678..."},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefgh..."},
  };
  for (const Case& c : cases) EXPECT_EQ(shortenToken(c.token), c.want) << c.token;
}

// The program as a process, with a home directory of its own.
class LogsCommandTest : public ::testing::Test {
 protected:
  // Takes the arguments by value because it puts the program and the command word in front of
  // them; callers pass just what follows "logs".
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORVEL_BIN, "logs"});
    return testutil::runProcess(args,
                                {.env = testutil::isolatedEnv(home_.path()), .cwd = work_.path()});
  }
  std::string logPath(std::string_view name = "quorvel.log") {
    return home_ / (".quorvel/logs/" + std::string(name));
  }
  void writeLog(std::string_view content, std::string_view name = "quorvel.log") {
    home_.write(".quorvel/logs/" + std::string(name), content);
  }
  void append(std::string_view text) {
    std::ofstream f(logPath(), std::ios::app | std::ios::binary);
    f << text;
  }

  // Kept apart because the export tests count what lies in the working directory: a home directory
  // inside it would be taken for a second archive.
  testutil::TempDir home_;
  testutil::TempDir work_;
};

// Lines "level=<L> msg=m<i>" for i in [from, to), the level cycling through
// INFO, WARN, ERROR.
std::string records(int from, int to) {
  // The level follows from the number itself, not from the position in the output, so records(57,
  // 60) equals the last three lines of records(0, 60). For example, 58 % 3 is 1, which gives WARN.
  static const char* levels[] = {"INFO", "WARN", "ERROR"};
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("level={} msg=m{}\n", levels[i % 3], i);
  return out;
}

TEST_F(LogsCommandTest, ShowsLastLines) {
  // Sixty lines are ten more than the default count, so a run without options must begin at m10.
  writeLog(records(0, 60));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // Cases without a third value expect an empty standard error. The level filter applies before
  // the count: the last two WARN lines are m55 and m58, whereas filtering the last two lines of
  // the file would leave m58 alone.
  const Case cases[] = {
      {{}, records(10, 60)},
      {{"-n", "3"}, records(57, 60)},
      {{"--lines", "0"}, ""},
      {{"-n"},
       records(10, 60),
       "Warning: option \"-n\" needs a value: ignored (see 'quorvel logs --help')\n"},
      {{"--lines", "abc"}, records(10, 60)},
      {{"-n", "-2"}, records(58, 60)},  // a negative count counts its magnitude
      {{"-n", "1000"}, records(0, 60)},
      {{"--level", "warn", "-n", "2"}, "level=WARN msg=m55\nlevel=WARN msg=m58\n"},
      {{"--level", "err", "-n", "1"}, "level=ERROR msg=m59\n"},
      {{"--level", "", "-n", "1"}, "level=ERROR msg=m59\n"},
      {{"--level", "debug"}, ""},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LogsCommandTest, LineEndingsAndOverlongLine) {
  // The carriage return before a line break is dropped, the empty line is kept, and the unfinished
  // last line loses its carriage return and gains a line break.
  writeLog("one\r\ntwo\n\nlast without break\r");
  EXPECT_EQ(run({}).out, "one\ntwo\n\nlast without break\n");

  // A line over 256 KiB ends the reading; what came before is shown.
  const std::string longest(256 * 1024, 'x');
  // One byte over the limit, so neither this line nor "after" is shown. The line break does not
  // count towards the limit: the second file below has exactly 262144 bytes before it and is shown
  // whole.
  writeLog("before\n" + longest + "y\nafter\n");
  ProcessResult r = run({});
  EXPECT_EQ(r.exitCode, 0);
  // Compares inside EXPECT_TRUE and prints just the size, because EXPECT_EQ would put the 256 KiB
  // line into the failure message.
  EXPECT_TRUE(r.out == "before\n") << r.out.size();
  writeLog("before\n" + longest + "\nafter\n");
  r = run({});
  EXPECT_TRUE(r.out == "before\n" + longest + "\nafter\n") << r.out.size();
}

TEST_F(LogsCommandTest, MissingAndUnreadableLogFile) {
  ProcessResult r = run({"-n", "5"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No log file found. Start the sync daemon to generate logs.\n");

  // A file in place of the directory makes the open fail with "Not a directory". Unlike a missing
  // log, which is a normal state with exit code 0, this is an error.
  home_.write(".quorvel/logs", "a file where the directory should be");
  r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: open " + logPath() + ": Not a directory\n");
}

// ---- Export ----------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  time_t mtime = 0;  // the DOS time as libzip reads it (local time)
  // Tells which system's rules the external attributes follow; the mode below has its Unix meaning
  // when this is ZIP_OPSYS_UNIX.
  uint8_t opsys = 0;
  uint32_t mode = 0;                // Unix mode from the external attributes
  std::optional<uint32_t> utcTime;  // the extended timestamp field, if any
};

// Returns the entries in archive order, which the tests rely on when they compare names and index
// the result.
std::vector<ZipEntry> readZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the null archive is handled by the early return.
  EXPECT_NE(za, nullptr) << "zip_open error " << err;
  std::vector<ZipEntry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    // The name is copied into a string here, as libzip's pointer does not outlive zip_close.
    ZipEntry e{.name = st.name, .method = st.comp_method, .mtime = st.mtime};
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    uint32_t attr = 0;
    zip_file_get_external_attributes(za, idx, 0, &e.opsys, &attr);
    // The Unix mode sits in the upper 16 bits: 0x81800000 gives 0x8180, which is octal 0100600, a
    // regular file with mode 0600.
    e.mode = attr >> 16;
    zip_uint16_t len = 0;
    const zip_uint8_t* ut =
        zip_file_extra_field_get_by_id(za, idx, 0x5455, 0, &len, ZIP_FL_CENTRAL);
    // The field needs a flag byte and four time bytes, hence the minimum of 5; bit 0 of the flags
    // says that the modification time is present.
    if (ut != nullptr && len >= 5 && (ut[0] & 1)) {
      // The time is stored lowest byte first: 00 B9 55 69 gives 0x6955B900, which is 1767225600.
      // The cast keeps a top byte of 128 or more from being shifted into the sign bit of an int.
      e.utcTime = ut[1] | ut[2] << 8 | ut[3] << 16 | static_cast<uint32_t>(ut[4]) << 24;
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

class ExportTest : public LogsCommandTest {
 protected:
  // Runs the export and returns the archive's entries. The archive, which
  // holds the log and the sync state, is the user's alone whatever the umask.
  std::vector<ZipEntry> exportArchive(std::vector<std::string> args = {"--export"}) {
    // The child inherits this mask. Under it a file created with mode 0666 would end up as 0644,
    // so the 0600 checked below must come from the program itself.
    const mode_t umask = ::umask(022);
    ProcessResult r = run(args);
    ::umask(umask);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> zips;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
      zips.push_back(e.path().filename().string());
    }
    EXPECT_EQ(zips.size(), 1u);
    // Keeps zips[0] from being read when there is none. The failure is already recorded, so a
    // caller that expects an empty archive cannot pass by way of this return.
    if (zips.size() != 1) return {};
    EXPECT_TRUE(zips[0].starts_with("quorvel-logs-") && zips[0].ends_with(".zip") &&
                zips[0].size() == std::string("quorvel-logs-20260101-000000.zip").size())
        << zips[0];
    EXPECT_EQ(r.out, "Logs exported to " + (work_ / zips[0]) + "\n");
    struct stat st;
    EXPECT_EQ(::stat((work_ / zips[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stderr_ = r.err;
    auto entries = readZip(work_ / zips[0]);
    // Without this, a second export in the same test could find two archives and fail the count
    // above.
    std::filesystem::remove(work_ / zips[0]);
    return entries;
  }
  // Call it after the file's last write, since writing would set a new modification time.
  void setTimeAndMode(const std::string& path, time_t t, mode_t mode) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Standard error of the latest export, kept so that a test can check its warnings after the
  // entries are returned.
  std::string stderr_;
};

TEST_F(ExportTest, EntriesInOrderWithTimesModesAndShortenedToken) {
  writeLog("current\n");
  writeLog("january\n", "quorvel.log.20260101-000000");
  writeLog("march\n", "quorvel.log.20260301-000000");
  setTimeAndMode(logPath(), 1767225600, 0600);  // even seconds: exact in DOS time too
  setTimeAndMode(logPath("quorvel.log.20260101-000000"), 1767225000, 0640);
  setTimeAndMode(logPath("quorvel.log.20260301-000000"), 1772323200, 0444);
  ClientConfig config{.ServerURL = "https://sync.example",
                      .Token = "secret-token-0123456789",
                      .Email = "a@example.com",
                      .UserID = "u1",
                      .SyncDir = home_ / "Sync"};
  home_.write(".quorvel/config.json", encodeConfig(config));
  home_.write("Sync/.quorvel/sync_state.json", "{\"files\":{}}");
  home_.write("Sync/.quorvel/sync_state.journal", "{\"path\":\"/a\",\"hash\":\"h\"}\n");

  // Following runs until it is stopped, so this call returning at all depends on the export taking
  // precedence.
  const auto entries = exportArchive({"--export", "--follow"});  // the export wins
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Fatal, because the checks below index six entries. The logs come in descending order of name,
  // not of time: by time, newest first, quorvel.log (1767225600) would precede the January file
  // (1767225000).
  ASSERT_EQ(names,
            (std::vector<std::string>{"logs/quorvel.log.20260301-000000",
                                      "logs/quorvel.log.20260101-000000", "logs/quorvel.log",
                                      "sync_state.json", "sync_state.journal", "config.json"}));
  struct Want {
    std::string data;
    time_t mtime;
    mode_t mode;
  };
  const Want logs[] = {{"march\n", 1772323200, 0444},
                       {"january\n", 1767225000, 0640},
                       {"current\n", 1767225600, 0600}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].data, logs[i].data) << names[i];
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << names[i];
    EXPECT_EQ(entries[i].opsys, ZIP_OPSYS_UNIX) << names[i];
    EXPECT_EQ(entries[i].mode, S_IFREG | logs[i].mode) << names[i];
    EXPECT_EQ(entries[i].utcTime, static_cast<uint32_t>(logs[i].mtime)) << names[i];
    EXPECT_EQ(entries[i].mtime, logs[i].mtime) << names[i];
  }
  EXPECT_EQ(entries[3].data, "{\"files\":{}}");
  EXPECT_EQ(entries[3].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[4].data, "{\"path\":\"/a\",\"hash\":\"h\"}\n");
  EXPECT_EQ(entries[4].method, ZIP_CM_DEFLATE);

  // Encoding the same configuration with just the token changed shows that the other fields reach
  // the archive intact.
  ClientConfig shown = config;
  shown.Token = "secret-t...";
  EXPECT_EQ(entries[5].data, encodeConfig(shown));
  EXPECT_EQ(entries[5].method, ZIP_CM_DEFLATE);
  // This entry holds newly encoded text instead of a file's bytes, and carries no UTC time field
  // as the log entries do.
  EXPECT_EQ(entries[5].utcTime, std::nullopt);
  EXPECT_EQ(stderr_, "");
}

TEST_F(ExportTest, ShortTokenDefaultsAndUnaddableFiles) {
  // A missing configuration counts as the defaults; a token of eight bytes
  // or fewer is not shown at all.
  writeLog("current\n");
  // Creates a directory whose name looks like a rotated log. It can be opened but not read, and
  // the export must warn, leave it out and still succeed.
  home_.write(".quorvel/logs/quorvel.log.dir/x", "");
  auto entries = exportArchive();
  // No sync state exists in this home, so its two entries are absent, and the exact text expected
  // on standard error below shows that this brings no warning.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "logs/quorvel.log");
  EXPECT_EQ(entries[1].name, "config.json");
  ClientConfig defaults{.ServerURL = kDefaultServerURL, .SyncDir = home_ / "Quorvel"};
  EXPECT_EQ(entries[1].data, encodeConfig(defaults));
  EXPECT_EQ(stderr_, "Warning: could not add " + logPath("quorvel.log.dir") + ": read " +
                         logPath("quorvel.log.dir") + ": Is a directory\n");

  home_.write(".quorvel/config.json", "{\"token\": \"12345678\", \"sync_dir\": \"\"}");
  entries = exportArchive();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1].data.find("\"token\": \"...\""), std::string::npos) << entries[1].data;
  EXPECT_EQ(entries[1].data.find("12345678"), std::string::npos);
}

TEST_F(ExportTest, DamagedConfigAndNoLogsGiveAnEmptyArchive) {
  home_.write(".quorvel/config.json", "{not json");
  // A damaged configuration is left out, whereas a missing one is exported as the defaults. The
  // helper still demands exit code 0 and one archive that libzip can open, even with no entries.
  EXPECT_TRUE(exportArchive().empty());
}

TEST_F(ExportTest, UncreatableArchive) {
  // Bypasses run(), which would use the writable working directory; no file can be created in
  // /proc, even by root.
  ProcessResult r =
      testutil::runProcess({QUORVEL_BIN, "logs", "--export"},
                           {.env = testutil::isolatedEnv(home_.path()), .cwd = "/proc"});
  EXPECT_EQ(r.exitCode, 1);
  // Compares just the beginning, because the rest of the name depends on the time of the run.
  EXPECT_TRUE(r.err.starts_with("Error: create zip: open quorvel-logs-")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quorvel::cli
