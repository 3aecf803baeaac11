// The program as a process: exact texts, streams and exit codes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/command_table.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

// The usage text's first lines, as every earlier version printed them.
const std::string kUsageStart =
    "Quorvel - Team file sync & sharing\n\nUsage:\n  quorvel <command>\n\nCommands:\n"
    "  login     Log in with email verification code\n"
    "  start     Start background sync daemon\n"
    "  stop      Stop background sync daemon\n"
    "  status    Show current sync status\n"
    "  logs      View, filter, follow, or export sync logs\n"
    "  version   Show version information\n"
    "  help      Show this help message\n";

// The first lines, then every other command of the table, each once, then
// the pointer to a command's help.
void expectUsage(const std::string& out) {
  ASSERT_TRUE(out.starts_with(kUsageStart + "\nMore commands:\n")) << out;
  std::string rest = out.substr(kUsageStart.size() + std::string("\nMore commands:\n").size());
  size_t listed = 0;
  for (const CommandEntry& c : allCommands()) {
    if (c.list == UsageList::first) continue;
    const std::string line = fmt::format("  {:<9} {}\n", c.name, c.summary);
    ASSERT_TRUE(rest.starts_with(line)) << c.name << "\n" << out;
    rest.erase(0, line.size());
    ++listed;
  }
  EXPECT_GE(listed, 5u);  // pause, resume, why, conflicts, service
  EXPECT_EQ(rest,
            "\nRun 'quorvel help <command>' or 'quorvel <command> --help' for its options.\n");
}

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
  const std::string usage = "(usage)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, "quorvel v3.0 (unknown)\n", ""},
      {{"--version", "more"},
       0,
       "quorvel v3.0 (unknown)\n",
       "Warning: unexpected argument \"more\" for 'quorvel version': ignored (see 'quorvel version "
       "--help')\n"},
      {{"-v"}, 0, "quorvel v3.0 (unknown)\n", ""},
      // A mistyped command gets the nearest one after the unknown-command
      // line; a word near none gets no guess.
      {{"HELP"}, 1, usage, "Unknown command: HELP\nDid you mean 'quorvel help'?\n"},
      {{"statsu"}, 1, usage, "Unknown command: statsu\nDid you mean 'quorvel status'?\n"},
      {{"--Version"}, 1, usage, "Unknown command: --Version\nDid you mean 'quorvel version'?\n"},
      {{"-V"}, 1, usage, "Unknown command: -V\n"},
      {{"upload"}, 1, usage, "Unknown command: upload\n"},
      {{""}, 1, usage, "Unknown command: \n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.code) << label;
    if (c.out == usage) {
      expectUsage(r.out);
    } else {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Words a command does not know do not fail it: each gets a warning that
// names it and the command's help, and the command runs as without it.
TEST_F(CliTest, IgnoredWordsAreWarnedOf) {
  home_.write(".quorvel/logs/quorvel.log",
              "level=INFO msg=a\nlevel=WARN msg=b\nlevel=ERROR msg=c\nlevel=INFO msg=d\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // the first line
  };
  const Case cases[] = {
      {{"start", "--confirm-deletion"},
       1,
       "",
       "Warning: unknown option \"--confirm-deletion\" for 'quorvel start': ignored; did you mean "
       "\"--confirm-deletions\"? (see 'quorvel start --help')"},
      {{"status", "--jsn"},
       0,
       "Not logged in. Run 'quorvel login' first.\n",
       "Warning: unknown option \"--jsn\" for 'quorvel status': ignored; did you mean \"--json\"? "
       "(see 'quorvel status --help')"},
      {{"stop", "now"},
       0,
       "No daemon running.\n",
       "Warning: unexpected argument \"now\" for 'quorvel stop': ignored (see 'quorvel stop "
       "--help')"},
      {{"logs", "--lines=2"}, 0, "level=ERROR msg=c\nlevel=INFO msg=d\n", ""},
      {{"logs", "-n1"}, 0, "level=INFO msg=d\n", ""},
      {{"logs", "--level=warn"}, 0, "level=WARN msg=b\n", ""},
      {{"logs", "--level", "err"}, 0, "level=ERROR msg=c\n", ""},
      {{"logs", "-n"},
       0,
       "level=INFO msg=a\nlevel=WARN msg=b\nlevel=ERROR msg=c\nlevel=INFO msg=d\n",
       "Warning: option \"-n\" needs a value: ignored (see 'quorvel logs --help')"},
      {{"logs", "--follow=1", "-n", "1"},
       0,
       "level=INFO msg=d\n",
       "Warning: option \"--follow\" takes no value: ignored (see 'quorvel logs --help')"},
      {{"logs", "--level", "bogus"},
       0,
       "",
       "Warning: no log level begins with \"bogus\"; the levels are debug, info, warn and error"},
      {{"logs", "-x", "--level", "bogus"},
       0,
       "",
       "Warning: unknown option \"-x\" for 'quorvel logs': ignored (see 'quorvel logs --help')"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, c.code) << label << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << label << r.err;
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

// A damaged configuration fails every command that reads it with one line
// that names the file, the place and what to do; status --json still
// prints its object, with the error in "last_error".
TEST_F(CliTest, DamagedConfigNamesTheFileAndThePlace) {
  const std::string path = home_ / ".quorvel/config.json";
  const std::string advice = ". Correct it, or remove it and log in again with 'quorvel login'";
  struct Case {
    std::string content;
    std::string problem;  // after "<path> is damaged"
  };
  const Case cases[] = {
      {"{\n  \"server_url\": \"http://x\",\n  \"token\" x\n}",
       " at line 3, column 11: syntax error while parsing object separator - invalid literal; last "
       "read: '\"token\" x'; expected ':'"},
      {"",
       " at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"({"server_url": 5})", ": field \"server_url\": cannot decode number into string"},
  };
  for (const Case& c : cases) {
    home_.write(".quorvel/config.json", c.content);
    const std::string err =
        "Error: the configuration file " + path + " is damaged" + c.problem + advice + "\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status"}, {"start"}, {"login"}}) {
      const ProcessResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err, err) << args[0];
    }

    const ProcessResult r = run({"status", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, err);
    auto object = json::parse(r.out);
    ASSERT_TRUE(object) << r.out;
    EXPECT_EQ(object->value("last_error", ""), err.substr(7, err.size() - 8));
    EXPECT_EQ(object->value("daemon", ""), "stopped");
    EXPECT_TRUE(object->at("server").is_null());
  }
}

// The object of status --json has the same keys whether or not the
// configuration can be read.
TEST_F(CliTest, StatusJsonKeysDoNotDependOnTheConfiguration) {
  const auto keys = [&] {
    const ProcessResult r = run({"status", "--json"});
    const Json object = json::parse(r.out).value_or(Json());
    std::vector<std::string> out;
    for (auto it = object.begin(); object.is_object() && it != object.end(); ++it) {
      out.push_back(it.key());
    }
    return out;
  };
  const std::vector<std::string> normal = keys();
  home_.write(".quorvel/config.json", "{broken");
  EXPECT_EQ(keys(), normal);
  EXPECT_GE(normal.size(), 10u);
}

}  // namespace
}  // namespace quorvel::cli
