/*
 * Checks the exact text of records, level filtering, routing to both outputs, rotation under
 * concurrent writers, daemon set-up and captures. Formatting tests call formatRecord() directly
 * with a fixed time and zone, while output tests install a logger over a temporary directory and
 * read the files back. The environment and the default logger are shared by the whole process, so
 * a test that changes either puts the old value back, and these tests cannot run in parallel
 * within one process.
 */
#include "synccore/log/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv(), which may invalidate the pointer from getenv().
  // tzset() follows because localtime_r() need not reread TZ by itself. The name is kept as a
  // pointer, so it must outlive the object, as string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string and is undone
  // with unsetenv().
  std::optional<std::string> old_;
};

// 2026-03-16 21:33:45.123 UTC
const system_clock::time_point kT = system_clock::from_time_t(1773696825) + 123ms;

TEST(LoggerTest, RecordTimeInLocalZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // In POSIX TZ strings the sign counts hours west of UTC, so CET-1 lies one hour east and prints
  // +01:00. None of these strings has a daylight saving rule, which keeps the offsets fixed. With
  // IST-5:30, 21:33 plus 5:30 passes midnight and changes the date.
  const Case cases[] = {
      {"UTC0", kT, "time=2026-03-16T21:33:45.123Z"},
      {"CET-1", kT, "time=2026-03-16T22:33:45.123+01:00"},
      {"EST5", kT, "time=2026-03-16T16:33:45.123-05:00"},
      {"IST-5:30", kT, "time=2026-03-17T03:03:45.123+05:30"},
      // Fractions are cut, not rounded; whole seconds still get three digits.
      {"UTC0", kT + 999us, "time=2026-03-16T21:33:45.123Z"},
      {"UTC0", kT - 123ms, "time=2026-03-16T21:33:45.000Z"},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(formatRecord(c.t, Level::Info, "m", {}), c.want + " level=INFO msg=m\n") << c.tz;
  }
}

TEST(LoggerTest, RotatedNameStamp) {
  ScopedEnv tz("TZ", "CET-1");
  EXPECT_EQ(fileTimeStamp(kT), "20260316-223345");
  // The value is 2025-12-31 23:00:00 UTC, so the expected name shows that the stamp uses local
  // time down to the year.
  EXPECT_EQ(fileTimeStamp(system_clock::from_time_t(1767222000)), "20260101-000000");
}

// The body of a record: everything after its time.
std::string body(Level level, std::string_view msg, Attrs attrs = {}) {
  ScopedEnv tz("TZ", "UTC0");
  const std::string line = formatRecord(kT, level, msg, attrs);
  const std::string prefix = "time=2026-03-16T21:33:45.123Z ";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_TRUE(line.ends_with('\n')) << line;
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

TEST(LoggerTest, MessageQuoting) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps its full
    // length of 5.
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"started", "started"},
      {"sync cycle started", "\"sync cycle started\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},  // a backslash alone keeps a text bare
      {"a\\ b", "\"a\\\\ b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {"bell\a\b\f\v", "\"bell\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"Grüße/日本語/😀", "Grüße/日本語/😀"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                  // U+FFFD itself is printable
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},               // no-break space
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},               // line separator
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},           // zero-width space (format)
      {"\xc2\x85", "\"\\u0085\""},                       // C1 control
      {"pu\xee\x80\x80", "\"pu\\ue000\""},               // private use
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},           // private use, plane 15
      {"\xf3\xa0\x82\x80", "\"\\U000e0080\""},           // unassigned
      {"bad\xff", "\"bad\\xff\""},                       // invalid byte
      {"\xe2\x82", "\"\\xe2\\x82\""},                    // cut-off sequence
      {"\xc0\x80", "\"\\xc0\\x80\""},                    // overlong NUL
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"é\xff\"", "\"é\\xff\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(Level::Info, c.msg), "level=INFO msg=" + c.want) << c.msg;
  }
}

TEST(LoggerTest, AttributesInOrder) {
  struct Case {
    // Each record is formatted while the table is built, because Attrs is an initializer_list
    // whose elements end with the full expression; storing the list for the loop below would leave
    // it dangling.
    std::string got;
    std::string want;
  };
  const Error err("upload failed: disk full");
  // The floating-point row covers both edges of the exponent rule: 123456 and 0.0001 stay plain,
  // while 1234567 and 0.00001 switch to exponent form.
  const Case cases[] = {
      {body(Level::Info, "sync cycle started", {{"module", "sync"}}),
       "level=INFO msg=\"sync cycle started\" module=sync"},
      {body(Level::Info, "diff computed",
            {{"module", "sync"},
             {"local_files", 12},
             {"remote_files", 12},
             {"synced_files", 11},
             {"actions", 1}}),
       "level=INFO msg=\"diff computed\" module=sync local_files=12 remote_files=12 "
       "synced_files=11 actions=1"},
      {body(Level::Error, "upload", {{"path", "/docs/a b.txt"}, {"error", err}}),
       "level=ERROR msg=upload path=\"/docs/a b.txt\" error=\"upload failed: disk full\""},
      {body(Level::Warn, "w", {{"n", -5}, {"big", int64_t{9223372036854775807}}, {"u", 7u}}),
       "level=WARN msg=w n=-5 big=9223372036854775807 u=7"},
      {body(Level::Debug, "d", {{"ok", true}, {"gone", false}, {"empty", ""}}),
       "level=DEBUG msg=d ok=true gone=false empty=\"\""},
      {body(Level::Info, "f",
            {{"a", 0.25},
             {"b", 1e6},
             {"c", 123456.0},
             {"d", 1234567.0},
             {"e", 0.0001},
             {"f", 0.00001},
             {"g", 2.0}}),
       "level=INFO msg=f a=0.25 b=1e+06 c=123456 d=1.234567e+06 e=0.0001 f=1e-05 g=2"},
      {body(Level::Info, "k", {{"odd key", "v"}, {"k=", "x=y"}}),
       "level=INFO msg=k \"odd key\"=v \"k=\"=\"x=y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LoggerTest, LevelTable) {
  struct Case {
    const char* name;
    Level want;
  };
  // The match is exact apart from case, so warning, err and a leading space all fall back to Info.
  const Case cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Debug", Level::Debug},
      {"warn", Level::Warn},   {"WARN", Level::Warn},   {"warning", Level::Info},
      {"error", Level::Error}, {"ERROR", Level::Error}, {"err", Level::Info},
      {"info", Level::Info},   {"", Level::Info},       {" debug", Level::Info},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLevel(c.name), c.want) << c.name;
}

// A logger with its standard error in a file, installed as the default for
// the life of the fixture.
class LoggerOutputTest : public ::testing::Test {
 protected:
  // With no descriptor given, standard error is a file that TearDown() closes through ownedFd_; a
  // descriptor passed in stays with the caller. A failed ASSERT here leaves install() but not the
  // calling test.
  void install(Level min, int stderrFd = -1) {
    auto file = newRotatingWriter(dir_.path());
    ASSERT_TRUE(file) << file.error().message();
    if (stderrFd < 0) {
      stderrFd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(stderrFd, 0);
      ownedFd_ = stderrFd;
    }
    previous_ = setDefault(std::make_shared<Logger>(
        Logger::Options{.minLevel = min, .stderrFd = stderrFd, .file = std::move(*file)}));
  }
  void TearDown() override {
    // The logger is replaced first, so it is no longer the default when its descriptor closes.
    // previous_ stays null when a test restores the default itself.
    if (previous_) setDefault(previous_);
    if (ownedFd_ >= 0) ::close(ownedFd_);
  }
  std::string fileText() { return readFile(dir_ / "quorvel.log").value_or("<missing>"); }
  std::string stderrText() { return readFile(dir_ / "stderr").value_or(""); }

  // The messages of the lines of a log text, in order.
  static std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find(" msg=", pos)) != std::string::npos) {
      // 5 is the length of " msg=". The cut below is at the first space or line break, so this
      // suits one-word, unquoted messages: from "level=WARN msg=gone" it takes gone.
      pos += 5;
      out.push_back(text.substr(pos, text.find_first_of(" \n", pos) - pos));
    }
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<Logger> previous_;
  int ownedFd_ = -1;
};

TEST_F(LoggerOutputTest, MinimumLevelDropsLowerRecordsAndPlainLines) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"debug", {"d", "i", "plain", "w", "e"}},
      {"info", {"i", "plain", "w", "e"}},
      {"warning", {"i", "plain", "w", "e"}},
      {"WARN", {"w", "e"}},
      {"error", {"e"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir fresh;
    auto file = newRotatingWriter(fresh.path());
    ASSERT_TRUE(file);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto old = setDefault(std::make_shared<Logger>(Logger::Options{
        .minLevel = parseLevel(c.level), .stderrFd = devnull, .file = std::move(*file)}));
    debug("d");
    info("i");
    log::printf("plain\n");
    warn("w");
    error("e");
    setDefault(old);
    ::close(devnull);
    EXPECT_EQ(messages(readFile(fresh / "quorvel.log").value()), c.want) << c.level;
  }
}

TEST_F(LoggerOutputTest, RecordGoesToStandardErrorAndFileAlike) {
  install(Level::Info);
  // seconds() cuts rather than rounds, so 2500ms is expected as 2s.
  log::printf("Retry {}/{} after {}: {}", 1, 3, seconds(2500ms), Error("timeout"));
  info("file uploaded", {{"module", "sync"}, {"path", "/a.txt"}, {"version", 3}});
  const std::string text = fileText();
  EXPECT_EQ(text, stderrText());
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(text.substr(0, nl).ends_with(" level=INFO msg=\"Retry 1/3 after 2s: timeout\""))
      << text;
  EXPECT_TRUE(text.substr(nl + 1).ends_with(
      " level=INFO msg=\"file uploaded\" module=sync path=/a.txt version=3\n"))
      << text;
}

TEST_F(LoggerOutputTest, FailingStandardErrorStillWritesTheFile) {
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail
  install(Level::Info, readOnly);
  warn("gone");
  EXPECT_EQ(messages(fileText()), std::vector<std::string>{"gone"});
  ::close(readOnly);
}

TEST_F(LoggerOutputTest, ConcurrentRecordsStayWholeAcrossRotations) {
  // Each rotation gets a name of its own, so no rotated file is replaced.
  class TickingClock : public FakeClock {
   public:
    // Stamps have a resolution of one second, so each rotation must see a later one. The writer
    // calls this from rotate() with its lock held; record times come from the logger's default
    // clock.
    system_clock::time_point now() override {
      advance(1s);
      return FakeClock::now();
    }
  } clock;
  // 2400 records of about 70 bytes fill some 40 files of 4096 bytes, far below maxFiles, so
  // cleanup deletes none and the count at the end can be exact.
  auto file = newRotatingWriter(dir_.path(), {.maxSize = 4096, .maxFiles = 1000, .clock = &clock});
  ASSERT_TRUE(file);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  previous_ = setDefault(
      std::make_shared<Logger>(Logger::Options{.stderrFd = devnull, .file = std::move(*file)}));
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) info("record", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ::close(devnull);

  int lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string text = readFile(entry.path()).value();
    // Holds because the writer rotates before a record would pass the limit, and no record here
    // comes near 4096 bytes by itself.
    EXPECT_LE(text.size(), 4096u) << entry.path();
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      const std::string line = text.substr(start, nl - start);
      EXPECT_TRUE(line.starts_with("time=") && line.find(" msg=record thread=") != line.npos)
          << line;
      ++lines;
      start = nl + 1;
    }
    // start is just past the last line break, so it equals the size only when the file ends with a
    // whole record.
    EXPECT_EQ(start, text.size()) << "partial record in " << entry.path();
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(InitLoggerTest, FileInHomeAtChosenLevel) {
  testutil::TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(LogDir(), home / ".quorvel/logs");
  EXPECT_EQ(LogFilePath(), home / ".quorvel/logs/quorvel.log");
  // InitLogger() does not hand back the logger it replaces, so it is saved first.
  auto previous = defaultLogger();
  ASSERT_TRUE(InitLogger("WARN"));
  info("not written");
  warn("written");
  setDefault(previous);

  const std::string text = readFile(LogFilePath()).value();
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find(" level=WARN msg=written\n"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: owner only, for directory and
  // file alike.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(LogFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InitLoggerTest, UnusableDirectoryLeavesLoggerAsItWas) {
  testutil::TempDir home;
  // A plain file at this path makes creating a directory below it fail, whatever rights the test
  // runs with.
  home.write(".quorvel", "a file where the directory should be");
  ScopedEnv env("HOME", home.path());
  auto previous = defaultLogger();
  auto r = InitLogger("debug");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create log dir: ")) << r.error().message();
  EXPECT_EQ(defaultLogger(), previous);
}

TEST(AllLogFilesTest, NewestRotatedFirstCurrentLast) {
  testutil::TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_TRUE(AllLogFiles().empty());  // no directory yet
  // quorvel.logger shows that the match is a bare prefix test; it sorts first in descending order
  // because g is greater than the dot.
  for (const char* name : {"quorvel.log", "quorvel.log.20260101-000000",
                           "quorvel.log.20260301-000000", "quorvel.logger", "other.log"}) {
    home.write(std::string(".quorvel/logs/") + name, "x");
  }
  const std::string dir = home / ".quorvel/logs/";
  EXPECT_EQ(AllLogFiles(),
            (std::vector<std::string>{dir + "quorvel.logger", dir + "quorvel.log.20260301-000000",
                                      dir + "quorvel.log.20260101-000000", dir + "quorvel.log"}));
}

TEST(CaptureTest, CollectsRecordsFromAnyThreadWhileItLives) {
  // Descriptor -1 and no file mean that nothing is written anywhere, so what follows is seen by
  // captures alone.
  auto previous = setDefault(
      std::make_shared<Logger>(Logger::Options{.minLevel = Level::Error, .stderrFd = -1}));
  info("before");
  {
    Capture all;
    Capture warnings(Level::Warn);
    EXPECT_TRUE(enabled(Level::Debug));  // the capture wants it, whatever the logger's level
    debug("details", {{"module", "sync"}, {"n", 2}});
    std::thread([] { warn("from a thread", {{"path", "/a b"}}); }).join();
    ASSERT_TRUE(all.waitFor("from a thread", 1s));
    EXPECT_FALSE(all.waitFor("never", 10ms));

    const auto records = all.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].body(), "level=DEBUG msg=details module=sync n=2");
    EXPECT_EQ(records[0].attr("n"), "2");
    EXPECT_EQ(records[0].attr("missing"), std::nullopt);
    EXPECT_EQ(records[1].body(), "level=WARN msg=\"from a thread\" path=\"/a b\"");
    EXPECT_FALSE(all.contains("before"));
    // The Debug record reached deliver() because of the other capture, and the level check per
    // capture held it back here.
    EXPECT_EQ(warnings.records().size(), 1u);
    EXPECT_EQ(warnings.find("from a thread").size(), 1u);
  }
  // With both captures gone, Error alone decides, and Warn is below it.
  EXPECT_FALSE(enabled(Level::Warn));  // back to the logger's own level
  setDefault(previous);
}

}  // namespace
}  // namespace quorvel::log
