/*
 * Tests how conflict copies' names are read, how their times are printed, and what the command
 * lists. The name tests feed names built by the daemon's conflictPathAt into parseConflictName, so
 * the two sides can't drift apart unnoticed. The command tests run the built program in a
 * temporary home and compare its exact output and exit code. Local times depend on the zone, so
 * the tests that compare them fix it, through ScopedTZ in this process and through TZ in the
 * child's environment.
 */
#include "cli/conflicts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/syncpath.h"
#include "synccore/engine/conflict.h"
#include "testutil/process.h"
#include "testutil/scoped_tz.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono;
using testutil::ProcessResult;

// Central European time, with summer time, without the zone database.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Reads the text as UTC with timegm, not mktime, so the result doesn't depend on the zone a test
// has set. For example, 13:05:09 with 42 ms is the instant that Central Europe writes as
// 14:05:09.042 in March.
system_clock::time_point at(std::string_view rfc3339Utc, int millis) {
  std::tm tm{};
  strptime(std::string(rfc3339Utc).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(millis);
}

// Names made by the daemon's own rule read back as the file and time they
// were made from, whatever the file's name looks like.
TEST(ConflictNameTest, NamesOfTheConflictRuleReadBack) {
  ScopedTZ tz(kCentralEurope);
  // One time in winter (+01:00) and one in summer (+02:00): the name holds no offset, so reading
  // it back must find the one in force on that date.
  const system_clock::time_point times[] = {at("2025-03-07T13:05:09", 42),
                                            at("2025-07-01T06:00:00", 999)};
  // These try the split into stem and extension: several dots, a leading dot, none at all, a
  // trailing one. The last is itself a copy's name; the greedy stem must give back that first
  // copy, not x.txt.
  const char* originals[] = {"report.txt",
                             "archive.tar.gz",
                             ".bashrc",
                             "Makefile",
                             "trailing.",
                             "a.b (x)",
                             "name with  spaces - and dashes.md",
                             "x (conflict - remote - 2025-01-02 03:04:05.006).txt"};
  for (const system_clock::time_point t : times) {
    for (const char* original : originals) {
      // The second label contains " - ", the same text that separates the label from the time.
      for (const char* label : {"remote", "bob - laptop"}) {
        // The pattern refuses " (1)", so a first copy must carry no number; 2 and 13 try its
        // one-digit and two-digit branches.
        for (int n : {1, 2, 13}) {
          const std::string name =
              pathBase(conflictPathAt(std::string("/") + original, label, t, n));
          const auto parsed = parseConflictName(name);
          ASSERT_TRUE(parsed) << name;
          EXPECT_EQ(parsed->original, original) << name;
          EXPECT_EQ(parsed->time, t) << name;
        }
      }
    }
  }
}

TEST(ConflictNameTest, LookAlikesAreNotCopies) {
  // Each name misses the form in one place. 2025-02-29 has the right digits but fails the date
  // check, as 2025 is no leap year. "(02)" fails because a number may not start with 0, ".tar.gz"
  // because the extension may hold only one dot, and the last name because it has no label.
  const char* names[] = {
      "report.txt",
      "report (conflict).txt",
      "report (conflict - remote).txt",
      "report(conflict - remote - 2025-03-07 14:05:09.042).txt",
      "report (conflict - remote - 2025-03-07 14:05:09).txt",
      "report (conflict - remote - 2025-03-07 14:05:09.42).txt",
      "report (conflict - remote - 2025-3-07 14:05:09.042).txt",
      "report (conflict - remote - 2025-02-29 14:05:09.042).txt",
      "report (conflict - remote - 2025-13-07 14:05:09.042).txt",
      "report (conflict - remote - 2025-03-07 24:05:09.042).txt",
      "report (conflict - remote - 2025-03-07 14:60:09.042).txt",
      "report (conflict - remote - 2025-03-07 14:05:60.042).txt",
      "report (conflict - remote - 2025-03-07 14:05:09.042).tar.gz",
      "report (conflict - remote - 2025-03-07 14:05:09.042)x.txt",
      "report (conflict - remote - 2025-03-07 14:05:09.042) (1).txt",
      "report (conflict - remote - 2025-03-07 14:05:09.042) (02).txt",
      "report (conflict - remote - 2025-03-07 14:05:09.042).txt.bak",
      "report (conflict - 2025-03-07 14:05:09.042).txt",
  };
  for (const char* name : names) EXPECT_FALSE(parseConflictName(name)) << name;
  // A leap day is a date.
  EXPECT_TRUE(parseConflictName("r (conflict - remote - 2024-02-29 00:00:00.000)"));
  // The number may stand without an extension.
  EXPECT_TRUE(parseConflictName("r (conflict - remote - 2024-02-29 00:00:00.000) (2)"));
}

TEST(ConflictNameTest, TimesCarryTheLocalOffsetOfTheirDate) {
  {
    ScopedTZ tz(kCentralEurope);
    EXPECT_EQ(formatConflictTime(at("2025-03-07T13:05:09", 42)), "2025-03-07T14:05:09.042+01:00");
    EXPECT_EQ(formatConflictTime(at("2025-07-01T06:00:00", 5)), "2025-07-01T08:00:00.005+02:00");
  }
  {
    // In a POSIX TZ string a plus sign means west of Greenwich, so this zone is UTC-03:30 and
    // 13:05:09 becomes 09:35:09. The zero milliseconds must still be printed.
    ScopedTZ tz("XYZ+3:30");
    EXPECT_EQ(formatConflictTime(at("2025-03-07T13:05:09", 0)), "2025-03-07T09:35:09.000-03:30");
  }
  // UTC ends in "Z" instead of an offset; the milliseconds go in before either, at a fixed
  // position.
  ScopedTZ tz("UTC0");
  EXPECT_EQ(formatConflictTime(at("2025-03-07T13:05:09", 999)), "2025-03-07T13:05:09.999Z");
}

// The command as a process over a real sync directory.
class ConflictsCommandTest : public ::testing::Test {
 protected:
  // Puts the program and the command word in front, so run({"--json"}) runs "quorvel conflicts
  // --json".
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORVEL_BIN, "conflicts"});
    auto env = testutil::isolatedEnv(home_.path());
    env.push_back(std::string("TZ=") + kCentralEurope);
    return testutil::runProcess(args, {.env = env, .cwd = home_.path()});
  }
  // Quorvel in the home directory is the default sync directory, which holds as long as a test
  // writes no config file. The path must start with "/".
  void write(const std::string& syncPath) { home_.write("Quorvel" + syncPath, "content"); }

  testutil::TempDir home_;
};

TEST_F(ConflictsCommandTest, ListsTheCopiesAndNothingElse) {
  write("/report.txt");
  write("/report (conflict - remote - 2025-03-07 14:05:09.042).txt");
  write("/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz");
  write("/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc");
  write("/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)");
  // Look-alikes, and places the sync never looks.
  write("/report (conflict - remote - 2025-02-30 10:00:00.000).txt");
  // The second dot after the time makes this no copy.
  write("/report (conflict - remote - 2025-03-07 14:05:09.042).tar.gz");
  // A directory named like a copy isn't listed, but it is entered.
  write("/dir (conflict - remote - 2025-03-07 14:05:09.042).d/plain.txt");
  write("/.quorvel/x (conflict - remote - 2025-03-07 14:05:09.042).txt");
  write("/.git/y (conflict - remote - 2025-03-07 14:05:09.042).txt");
  // This name does parse as a copy of z.tmp; only the ignore rules for files keep it out.
  write("/z (conflict - remote - 2025-03-07 14:05:09.042).tmp");
  // The link's name parses too, but the scan looks at the link itself, which is no regular file.
  ASSERT_EQ(
      ::symlink("report.txt",
                (home_ / "Quorvel/link (conflict - remote - 2025-03-07 14:05:09.042).txt").c_str()),
      0);

  ProcessResult r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order is that of the whole path's bytes: "/deep" before "/docs", and within /docs the name
  // starting with a space before "archive".
  EXPECT_EQ(r.out,
            "/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)  "
            "(of /deep/er/Makefile, 2024-12-31T23:59:59.999+01:00)\n"
            "/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc  "
            "(of /docs/.bashrc, 2025-03-07T14:05:09.042+01:00)\n"
            "/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz  "
            "(of /docs/archive.tar.gz, 2025-07-01T08:00:00.000+02:00)\n"
            "/report (conflict - remote - 2025-03-07 14:05:09.042).txt  "
            "(of /report.txt, 2025-03-07T14:05:09.042+01:00)\n");

  r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // clang-format off
  EXPECT_EQ(r.out, R"json([
  {
    "copy": "/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)",
    "original": "/deep/er/Makefile",
    "time": "2024-12-31T23:59:59.999+01:00"
  },
  {
    "copy": "/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc",
    "original": "/docs/.bashrc",
    "time": "2025-03-07T14:05:09.042+01:00"
  },
  {
    "copy": "/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz",
    "original": "/docs/archive.tar.gz",
    "time": "2025-07-01T08:00:00.000+02:00"
  },
  {
    "copy": "/report (conflict - remote - 2025-03-07 14:05:09.042).txt",
    "original": "/report.txt",
    "time": "2025-03-07T14:05:09.042+01:00"
  }
]
)json");
  // clang-format on
}

// An unreadable sync directory is an error, while an empty result is a success. With --json that
// result is an empty array, so a script still gets valid JSON.
TEST_F(ConflictsCommandTest, NoCopiesAndNoSyncDirectory) {
  ProcessResult r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: read sync directory " + (home_ / "Quorvel") + ": No such file or directory\n");

  write("/plain.txt");
  r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No conflict copies in " + (home_ / "Quorvel") + "\n");
  r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // The sync directory the configuration names; a relative one is refused.
  home_.write(".quorvel/config.json", R"({"sync_dir":"elsewhere"})");
  // The refusal comes before the scan, so it doesn't matter that no such directory was made.
  r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid sync_dir \"elsewhere\"")) << r.err;
}

}  // namespace
}  // namespace quorvel::cli
