/*
 * Checks the reading of conflict copy names and the conflicts command built on it. The name tests
 * call parseConflictName directly, feeding it names made by conflictPathAt and hand-written near
 * misses. The command tests fill a sync directory under a temporary home, run the real program as
 * a child process and compare its output, exit code and errors. Time zones are pinned throughout,
 * in the test process for making names and in the child's environment for the zone it reports.
 */
#include "cli/conflicts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "base/syncpath.h"
#include "base/timefmt.h"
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

// Reads the text as UTC through timegm, so the result does not depend on the time zone in force.
// The format stops at whole seconds, hence the separate millis.
system_clock::time_point at(std::string_view rfc3339Utc, int millis) {
  std::tm tm{};
  strptime(std::string(rfc3339Utc).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(millis);
}

// Names made by the daemon's own rule read back as the file and time they
// were made from, whatever the file's name looks like.
TEST(ConflictNameTest, NamesOfTheConflictRuleReadBack) {
  // The stamp in a name is local time, so the zone must be set before conflictPathAt and
  // formatConflictTimestamp run.
  ScopedTZ tz(kCentralEurope);
  // One instant in winter and one in summer: 13:05:09 UTC is 14:05:09 in this zone in March, and
  // 06:00:00 UTC is 08:00:00 in July.
  const system_clock::time_point times[] = {at("2025-03-07T13:05:09", 42),
                                            at("2025-07-01T06:00:00", 999)};
  // Names where the split into stem and extension is easy to get wrong: two extensions, a leading
  // dot, no dot, a final dot, a parenthesis after the dot, and a name that is already a conflict
  // copy's, of which only the last tag may be taken off.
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
        // 1 has to give a name without a number, since " (1)" is among the look-alikes below; 13
        // covers a number of two digits.
        for (int n : {1, 2, 13}) {
          const std::string name =
              pathBase(conflictPathAt(std::string("/") + original, label, t, n));
          const auto parsed = parseConflictName(name);
          ASSERT_TRUE(parsed) << name;
          EXPECT_EQ(parsed->original, original) << name;
          EXPECT_EQ(parsed->username, label) << name;
          EXPECT_EQ(parsed->time, formatConflictTimestamp(t)) << name;
          EXPECT_FALSE(parsed->mayBeShortened) << name;
        }
      }
    }
  }
}

TEST(ConflictNameTest, LookAlikesAreNotCopies) {
  // Each name breaks the pattern in its own way: label, time or milliseconds missing, no space
  // before the parenthesis, fields too short, dates and times that do not exist, more than one
  // extension after the tag, or a number that is 1 or starts with a zero.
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

// The command as a process over a real sync directory.
class ConflictsCommandTest : public ::testing::Test {
 protected:
  // The child reads TZ from the environment built here, so tz decides the zone it reports,
  // whatever the test process itself uses.
  ProcessResult run(std::vector<std::string> args, const std::string& tz = kCentralEurope) {
    args.insert(args.begin(), {QUORVEL_BIN, "conflicts"});
    auto env = testutil::isolatedEnv(home_.path());
    env.push_back("TZ=" + tz);
    return testutil::runProcess(args, {.env = env, .cwd = home_.path()});
  }
  // syncPath must begin with a slash, as it is joined to the directory name directly: "/a.txt" is
  // written to "Quorvel/a.txt" under the home directory.
  void write(const std::string& syncPath) { home_.write("Quorvel" + syncPath, "content"); }

  // GoogleTest builds a new fixture for each test, so every test starts with its own home and no
  // sync directory.
  testutil::TempDir home_;
};

TEST_F(ConflictsCommandTest, ListsTheCopiesAndNothingElse) {
  write("/report.txt");
  write("/report (conflict - remote - 2025-03-07 14:05:09.042).txt");
  write("/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz");
  // The stem is empty here and the whole of ".bashrc" is the extension, so the tag comes first in
  // the name.
  write("/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc");
  write("/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)");
  // Look-alikes, and places the sync never looks.
  write("/report (conflict - remote - 2025-02-30 10:00:00.000).txt");
  write("/report (conflict - remote - 2025-03-07 14:05:09.042).tar.gz");
  // A directory whose name resembles a copy's is still entered, but it is not listed itself,
  // because only regular files count.
  write("/dir (conflict - remote - 2025-03-07 14:05:09.042).d/plain.txt");
  write("/.quorvel/x (conflict - remote - 2025-03-07 14:05:09.042).txt");
  write("/.git/y (conflict - remote - 2025-03-07 14:05:09.042).txt");
  write("/z (conflict - remote - 2025-03-07 14:05:09.042).tmp");
  // The link has a valid copy name and points to a regular file; it must stay out of the list
  // because the walk looks at the link and not at its target.
  ASSERT_EQ(
      ::symlink("report.txt",
                (home_ / "Quorvel/link (conflict - remote - 2025-03-07 14:05:09.042).txt").c_str()),
      0);

  ProcessResult r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order is by bytes, so "/docs/ (" comes before "/docs/a", a space being lower than a
  // letter. Of the originals named, only /report.txt was written: an uncut name is enough to tell
  // the original.
  EXPECT_EQ(r.out,
            "/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)  "
            "(of /deep/er/Makefile, 2024-12-31 23:59:59.999)\n"
            "/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc  "
            "(of /docs/.bashrc, 2025-03-07 14:05:09.042)\n"
            "/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz  "
            "(of /docs/archive.tar.gz, 2025-07-01 08:00:00.000)\n"
            "/report (conflict - remote - 2025-03-07 14:05:09.042).txt  "
            "(of /report.txt, 2025-03-07 14:05:09.042)\n"
            "Times are as the names give them: the local time of the device that made each copy "
            "(this device's zone: " +
                std::string(kCentralEurope) + ")\n");

  r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // clang-format off
  EXPECT_EQ(r.out, R"json([
  {
    "copy": "/deep/er/Makefile (conflict - remote - 2024-12-31 23:59:59.999)",
    "original": "/deep/er/Makefile",
    "time": "2024-12-31T23:59:59.999",
    "zone_here": "CET-1CEST,M3.5.0,M10.5.0/3"
  },
  {
    "copy": "/docs/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc",
    "original": "/docs/.bashrc",
    "time": "2025-03-07T14:05:09.042",
    "zone_here": "CET-1CEST,M3.5.0,M10.5.0/3"
  },
  {
    "copy": "/docs/archive.tar (conflict - remote - 2025-07-01 08:00:00.000) (2).gz",
    "original": "/docs/archive.tar.gz",
    "time": "2025-07-01T08:00:00.000",
    "zone_here": "CET-1CEST,M3.5.0,M10.5.0/3"
  },
  {
    "copy": "/report (conflict - remote - 2025-03-07 14:05:09.042).txt",
    "original": "/report.txt",
    "time": "2025-03-07T14:05:09.042",
    "zone_here": "CET-1CEST,M3.5.0,M10.5.0/3"
  }
]
)json");
  // clang-format on
}

// A copy made at 05:18:34 local time of its device reads as that time in any
// zone: the name holds no zone, so none is made up for it.
TEST_F(ConflictsCommandTest, TimesStandAsTheNameHoldsThem) {
  write("/a (conflict - remote - 2025-03-07 05:18:34.000).txt");
  // Three forms of TZ: a zone database name, one with the leading colon that localZoneName drops,
  // and a rule that gives its offset directly.
  for (const std::string tz : {"America/New_York", ":UTC", "XYZ+3:30"}) {
    const ProcessResult r = run({}, tz);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string zone = tz.starts_with(':') ? tz.substr(1) : tz;
    EXPECT_EQ(r.out,
              "/a (conflict - remote - 2025-03-07 05:18:34.000).txt  (of /a.txt, 2025-03-07 "
              "05:18:34.000)\n"
              "Times are as the names give them: the local time of the device that made each copy "
              "(this device's zone: " +
                  zone + ")\n")
        << tz;
  }
}

// Names shortened to fit: the original is the file beside the copy whose
// copy the name is; with no such file it cannot be told.
TEST_F(ConflictsCommandTest, ShortenedNamesFindTheirOriginal) {
  // Names are made in this process while the command runs in another; this makes 13:05:09 UTC read
  // 14:05:09 in the names, the time the text check at the end expects.
  ScopedTZ tz(kCentralEurope);
  const system_clock::time_point t = at("2025-03-07T13:05:09", 42);
  // 250 bytes, then one of two-byte characters that a cut must not split.
  const std::string longName = "/" + std::string(246, 'x') + ".txt";
  // 6 + 120 * 2 + 3 = 249 bytes for the bare name, though it has only 129 characters.
  const std::string wideName = "/d/" + std::string(6, 'y') + [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xc3\xa9";
    return s;
  }() + ".md";
  const std::string lostName = "/" + std::string(240, 'z') + "-gone.txt";
  const std::string longCopy = conflictPathAt(longName, "remote", t);
  const std::string wideCopy = conflictPathAt(wideName, "remote", t, 2);
  const std::string lostCopy = conflictPathAt(lostName, "remote", t);
  // The tag " (conflict - remote - 2025-03-07 14:05:09.042)" takes 46 bytes, so the uncut copy
  // name would need 250 + 46 = 296, over the 255 allowed here.
  ASSERT_LE(pathBase(longCopy).size(), 255u);
  ASSERT_NE(pathBase(longCopy).substr(0, 246), std::string(246, 'x'));  // shortened
  // lostName is left out on purpose, so its copy has no original beside it.
  for (const std::string& p : {longName, longCopy, wideName, wideCopy, lostCopy}) write(p);
  // Two originals whose names begin alike give the same copy name.
  const std::string twin = "/amb/" + std::string(246, 'x');
  const std::string twinCopy = conflictPathAt(twin + ".txt", "remote", t);
  // The originals differ only in having 246 or 247 x before ".txt", and the cut removes that
  // difference. If the names stopped being equal, the ambiguous case below would no longer be
  // tested.
  ASSERT_EQ(conflictPathAt(twin + "x.txt", "remote", t), twinCopy);
  for (const std::string& p : {twin + ".txt", twin + "x.txt", twinCopy}) write(p);

  const ProcessResult r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto list = json::parse(r.out);
  // Four copies: long, wide, lost and twin. The originals written beside them must not be counted.
  ASSERT_TRUE(list && list->is_array() && list->size() == 4) << r.out;
  std::map<std::string, Json> originals;
  for (const Json& c : *list) originals[c["copy"].get<std::string>()] = c["original"];
  EXPECT_EQ(originals[longCopy], longName);
  EXPECT_EQ(originals[wideCopy], wideName);
  EXPECT_TRUE(originals[lostCopy].is_null());
  // Both twins match the copy's name, and the command gives null instead of choosing one of them.
  EXPECT_TRUE(originals[twinCopy].is_null());

  const ProcessResult text = run({});
  EXPECT_NE(text.out.find(lostCopy + "  (its name was shortened: the original cannot be told, "
                                     "2025-03-07 14:05:09.042)\n"),
            std::string::npos)
      << text.out;
}

TEST_F(ConflictsCommandTest, NoCopiesAndNoSyncDirectory) {
  // Before the first start.
  ProcessResult r = run({});
  // A missing sync directory is a normal state, so the command succeeds and writes nothing to the
  // error stream.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "No conflict copies: the sync directory " + (home_ / "Quorvel") +
                       " does not exist yet\n");
  r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // Writing a file creates the sync directory, which moves the command from the "does not exist
  // yet" answer to the plain "No conflict copies" one.
  write("/plain.txt");
  r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No conflict copies in " + (home_ / "Quorvel") + "\n");
  r = run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // The sync directory the configuration names; a relative one is refused.
  home_.write(".quorvel/config.json", R"({"sync_dir":"elsewhere"})");
  r = run({});
  EXPECT_EQ(r.exitCode, 1);
  // Only the start of the message is compared, which leaves the rest of its wording free to
  // change.
  EXPECT_TRUE(r.err.starts_with("Error: invalid sync_dir \"elsewhere\"")) << r.err;
}

}  // namespace
}  // namespace quorvel::cli
