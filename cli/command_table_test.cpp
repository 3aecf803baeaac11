// Per-command help and the refusal of bad arguments, through the program as
// a process: help is decided before a command runs, and neither help nor a
// refused command touches any file.
#include "cli/command_table.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

// Every path below dir with its content ("" for directories).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string content;
    if (e.is_regular_file()) {
      std::ifstream f(e.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(f), {});
    }
    out[e.path().string()] = content;
  }
  return out;
}

// A home where anything that ran would leave a trace or fail: a
// configuration that cannot be read, a log file, a sync directory with a
// conflict copy, a systemd directory, a daemon lock without a daemon.
class CommandArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write(".quorvel/config.json", "{broken");
    home_.write(".quorvel/logs/quorvel.log", "level=INFO msg=old\n");
    home_.write("Quorvel/a (conflict - remote - 2025-03-07 14:05:09.042).txt", "x");
    home_.write(".config/systemd/user/other.service", "[Service]\n");
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BIN);
    auto env = testutil::isolatedEnv(home_.path());
    env.push_back("XDG_CONFIG_HOME");
    return testutil::runProcess(args, {.env = env, .cwd = home_.path()});
  }

  testutil::TempDir home_;
};

TEST_F(CommandArgsTest, EveryCommandHasHelpInEachSpelling) {
  const auto before = snapshot(home_.path());
  for (const CommandEntry& c : allCommands()) {
    const std::string name(c.name);
    const ProcessResult asked = run({"help", name});
    EXPECT_EQ(asked.exitCode, 0) << name << asked.err;
    EXPECT_EQ(asked.err, "") << name;
    EXPECT_TRUE(asked.out.starts_with(fmt::format("Usage:\n  quorvel {}", name))) << asked.out;

    const std::vector<std::vector<std::string>> spellings = {
        {name, "--help"},
        {name, "-h"},
        {"--help", name},
        {"-h", name},
        // Help wins wherever it stands among the options, and over words a
        // command would refuse.
        {name, "--bogus", "-h"},
        {name, "extra", "words", "--help"}};
    for (const auto& args : spellings) {
      const ProcessResult r = run(args);
      const std::string label = ::testing::PrintToString(args);
      EXPECT_EQ(r.exitCode, 0) << label << r.err;
      EXPECT_EQ(r.out, asked.out) << label;
      EXPECT_EQ(r.err, "") << label;
    }
  }
  EXPECT_EQ(snapshot(home_.path()), before);
}

TEST_F(CommandArgsTest, ValuesOfOptionsAreNotTakenForHelp) {
  // --level takes the next word whatever it is: the log is shown, filtered
  // on the level "-h" (nothing matches).
  ProcessResult r = run({"logs", "--level", "-h"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run({"logs", "-n", "--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "level=INFO msg=old\n");
  // After "--" every word is an operand: a topic, not an option.
  r = run({"help", "--", "--all"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: unknown command \"--all\" (see 'quorvel help')\n");
}

TEST_F(CommandArgsTest, BadArgumentsGiveOneErrorLineAndTouchNothing) {
  const auto before = snapshot(home_.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"help", "bogus"}, "unknown command \"bogus\" (see 'quorvel help')"},
      {{"-h", "HELP"}, "unknown command \"HELP\" (see 'quorvel help')"},
      {{"help", "start", "stop"},
       "unexpected argument \"stop\" for 'quorvel help' (see 'quorvel help --help')"},
      {{"help", "--all"},
       "unknown option \"--all\" for 'quorvel help' (see 'quorvel help --help')"},
      {{"conflicts", "--jsn"},
       "unknown option \"--jsn\" for 'quorvel conflicts' (see 'quorvel conflicts --help')"},
      {{"conflicts", "docs"},
       "unexpected argument \"docs\" for 'quorvel conflicts' (see 'quorvel conflicts --help')"},
      {{"service"}, "'quorvel service' needs install or uninstall (see 'quorvel service --help')"},
      {{"service", "install", "now"},
       "unexpected argument \"now\" for 'quorvel service' (see 'quorvel service --help')"},
      {{"service", "-f", "install"},
       "unknown option \"-f\" for 'quorvel service' (see 'quorvel service --help')"},
      {{"service", "remove"},
       "unknown action \"remove\" for 'quorvel service'; use install or uninstall"},
      {{"why"}, "'quorvel why' needs a path (see 'quorvel why --help')"},
      {{"why", "a", "b"}, "unexpected argument \"b\" for 'quorvel why' (see 'quorvel why --help')"},
      {{"pause", "now"},
       "unexpected argument \"now\" for 'quorvel pause' (see 'quorvel pause --help')"},
      {{"pause"}, "no daemon running. Run 'quorvel start' first"},
      {{"resume"}, "no daemon running. Run 'quorvel start' first"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n") << label;
  }
  EXPECT_EQ(snapshot(home_.path()), before);
}

}  // namespace
}  // namespace quorvel::cli
