// The program as a process: exact texts, streams and exit codes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

// Tests compare this with standard output byte for byte, so a change to the program's help text
// has to be made here too.
const std::string kUsage =
    "Quorvel - Team file sync & sharing\n\nUsage:\n  quorvel <command>\n\nCommands:\n"
    "  login     Log in with email verification code\n"
    "  start     Start background sync daemon\n"
    "  stop      Stop background sync daemon\n"
    "  status    Show current sync status\n"
    "  logs      View, filter, follow, or export sync logs\n"
    "  version   Show version information\n"
    "  help      Show this help message\n";

// Googletest builds a new fixture for each test, so a config or PID file written by one test is
// not seen by the next, while runs within one test share the same home.
class CliTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) {
    // args is a copy, so putting the program's path in front leaves the caller's list as it was.
    args.insert(args.begin(), QUORVEL_BIN);
    return testutil::runProcess(args,
                                {.env = testutil::isolatedEnv(home_.path()), .cwd = home_.path()});
  }
  testutil::TempDir home_;
};

TEST_F(CliTest, HelpVersionAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // No command at all fails without a message on standard error, while an unknown one is also
  // named there. Matching is case-sensitive: "-v" prints the version but "-V" is unknown, and an
  // empty word counts as an unknown command, not as none.
  const Case cases[] = {
      {{}, 1, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"version"}, 0, "quorvel v3.0 (unknown)\n", ""},
      {{"--version", "more"}, 0, "quorvel v3.0 (unknown)\n", ""},
      {{"-v"}, 0, "quorvel v3.0 (unknown)\n", ""},
      {{"HELP"}, 1, kUsage, "Unknown command: HELP\n"},
      {{"-V"}, 1, kUsage, "Unknown command: -V\n"},
      {{"--Version"}, 1, kUsage, "Unknown command: --Version\n"},
      {{""}, 1, kUsage, "Unknown command: \n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args);
    // An empty list has no first word to read, and "(none)" also tells that case from the one
    // whose word is "".
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST_F(CliTest, StatusNotLoggedIn) {
  ProcessResult r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Not logged in. Run 'quorvel login' first.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, StatusLoggedInWithStoppedDaemon) {
  // The config names no sync directory, so the expected text below has the default, Quorvel in the
  // home directory.
  home_.write(".quorvel/config.json",
              R"({"server_url":"http://example.test:9/","token":"tok","email":"a@b.c"})");
  const std::string expected =
      "Account:  a@b.c\nServer:   http://example.test:9/\nSync dir: " + (home_ / "Quorvel") +
      "\nDaemon:   stopped\n";
  ProcessResult r = run({"status", "ignored", "words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, expected);

  // A PID file naming an ended process, or a live process that is not the
  // daemon, still shows the daemon as stopped.
  home_.write(".quorvel/daemon.pid", "999999");
  EXPECT_EQ(run({"status"}).out, expected);
  // This process is alive while status runs, so a check that only asked whether the PID exists
  // would wrongly show a running daemon.
  testutil::Process other({"/bin/sleep", "30"});
  home_.write(".quorvel/daemon.pid", std::to_string(other.pid()));
  EXPECT_EQ(run({"status"}).out, expected);
}

// The exit status is the same when an output cannot be written: standard
// error or output closed, or on a full device.
TEST_F(CliTest, ExitStatusDoesNotDependOnTheStreams) {
  // The broken config sends status down its error path, so the redirections below hit an error
  // message.
  home_.write(".quorvel/config.json", "{broken");
  struct Case {
    std::string args;
    std::string redirect;
    int code;
  };
  // "2>&-" closes the stream, while /dev/full opens normally and then fails writes for lack of
  // space.
  const Case cases[] = {
      {"bogus", "2>&-", 1},           {"bogus", "2>/dev/full", 1},  {"status", "2>&-", 1},
      {"status", "2>/dev/full", 1},   {"version", ">/dev/full", 0}, {"help", ">&- 2>&-", 0},
      {"logs", ">/dev/full 2>&-", 0},
  };
  for (const Case& c : cases) {
    // exec keeps the shell's redirections and gives the program's own status.
    const std::string script = fmt::format("exec \"$0\" {} {}", c.args, c.redirect);
    // With sh -c the word after the script becomes $0, so the program's path needs no quoting
    // inside the script, while the arguments and redirections are parsed by the shell.
    ProcessResult r =
        testutil::runProcess({"/bin/sh", "-c", script, QUORVEL_BIN},
                             {.env = testutil::isolatedEnv(home_.path()), .cwd = home_.path()});
    EXPECT_EQ(r.exitCode, c.code) << c.args << " " << c.redirect;
  }
}

TEST_F(CliTest, DamagedConfigFailsWithOneErrorLine) {
  home_.write(".quorvel/config.json", "{broken");
  ProcessResult r = run({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // One newline in the whole text means that the parser's details may not spread over several
  // lines.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace quorvel::cli
