// The install step for real: `cmake --install` of this build into a
// temporary prefix, the installed program run from there, and the manual page
// and the shell completions the build writes (the files the install copies)
// read by man, groff, bash and zsh.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/command_table.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::runProcess;
using testutil::TempDir;

// The manual and completion tests read the build's own output, so they do not depend on the
// install test having run.
const std::string kDocsDir = std::string(QUORVEL_BUILD_DIR) + "/cli/docs";

// The program's path on PATH, or empty.
std::string findProgram(const std::string& name) {
  // The views below point into the environment's own storage, so PATH must not change while the
  // loop runs.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t end = std::min(dirs.find(':'), dirs.size());
    const std::string candidate = fmt::format("{}/{}", dirs.substr(0, end), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last directory has no colon after it; the limit keeps remove_prefix within the view and
    // ends the loop.
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return {};
}

bool haveProgram(const std::string& name) {
  return !findProgram(name).empty();
}

// Returning the path or an empty string, rather than a bool, makes a failed EXPECT_EQ print which
// file was not there.
std::string regularFile(const std::string& path) {
  return std::filesystem::is_regular_file(path) ? path : std::string();
}

// One install serves the whole test: each install writes this build's
// install_manifest.txt, which two at once would write together.
TEST(Install, PutsTheProgramItsManualAndCompletionsUnderThePrefix) {
  const TempDir prefix;
  const auto installed =
      runProcess({QUORVEL_CMAKE, "--install", QUORVEL_BUILD_DIR, "--prefix", prefix.path()});
  // Fatal, because each later check needs the installed files.
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  for (const char* file : {"share/man/man1/quorvel.1", "share/bash-completion/completions/quorvel",
                           "share/zsh/site-functions/_quorvel"}) {
    EXPECT_EQ(regularFile(prefix / file), prefix / file);
  }
  // Both are programs for the build and for development, and must stay out of a user's prefix.
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin/quorvel-docgen"));
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin/quorvel-devserver"));

  // Symbolic links in the temporary prefix are resolved here because the unit's ExecStart is
  // compared with this exact path below. canonical throws when the program is missing, which also
  // fails the test.
  const std::string quorvel = std::filesystem::canonical(prefix / "bin/quorvel");
  const TempDir home;
  const auto env = testutil::isolatedEnv(home.path());
  const auto version = runProcess({quorvel, "version"}, {.env = env});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("quorvel")) << version.out;
  const auto help = runProcess({quorvel, "help"}, {.env = env});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("login"), std::string::npos) << help.out;

  // The unit runs the installed program, wherever the build tree is.
  std::vector<std::string> serviceEnv = env;
  // Moves the configuration directory inside the temporary home, which is why the unit is read
  // back from config/systemd/user there.
  serviceEnv.push_back("XDG_CONFIG_HOME=" + (home / "config"));
  const auto service = runProcess({quorvel, "service", "install"}, {.env = serviceEnv});
  ASSERT_EQ(service.exitCode, 0) << service.err;
  EXPECT_NE(home.read("config/systemd/user/quorvel.service")
                .find(fmt::format("ExecStart=\"{}\" start --foreground\n", quorvel)),
            std::string::npos);
}

TEST(ManualPage, RendersEveryCommandWithoutWarnings) {
  const std::string page = kDocsDir + "/quorvel.1";
  // Either tool is enough to run its own half of the test; it is skipped only when both are
  // absent.
  if (!haveProgram("man") && !haveProgram("groff")) GTEST_SKIP() << "neither man nor groff";
  if (haveProgram("groff")) {
    // -z suppresses the rendered page and -ww turns on all warnings, so whatever reaches stderr is
    // a complaint about the page. groff can warn and still exit with 0, hence the separate check
    // that stderr is empty.
    const auto checked = runProcess({findProgram("groff"), "-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(checked.exitCode, 0);
    EXPECT_EQ(checked.err, "");
  }
  if (!haveProgram("man")) return;
  // The shell merges stderr into stdout so that the search for "warning" sees man's messages too.
  // The page arrives as $0, which avoids quoting its path inside the script.
  const auto shown = runProcess({findProgram("sh"), "-c", "man --warnings -l \"$0\" 2>&1", page},
                                {.env = {"MANWIDTH=80", "MAN_KEEP_FORMATTING", "PAGER=cat"}});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_EQ(shown.out.find("warning"), std::string::npos) << shown.out;
  for (const CommandEntry& command : allCommands()) {
    EXPECT_NE(shown.out.find(fmt::format("quorvel {}", command.name)), std::string::npos)
        << command.name;
  }
  // ENVIRONMENT appears only if some help paragraph names QUORVEL_LOG_LEVEL, so this also covers
  // the section that manPage writes conditionally.
  for (const char* text : {"--lines", "--confirm-deletions", "QUORVEL_LOG_LEVEL", "ENVIRONMENT"}) {
    EXPECT_NE(shown.out.find(text), std::string::npos) << text;
  }
}

// What bash completes for the words typed so far (the last is the word
// being completed), one offer a line, through the function the completion
// file binds to quorvel.
std::string bashOffers(const std::vector<std::string>& words) {
  // The script gets the completion file as $0 and the typed words as "$@", so words need no
  // escaping. It then fills COMP_WORDS and COMP_CWORD as bash would; for {"quorvel", "logs", "--"}
  // the index is 2.
  std::vector<std::string> argv = {
      findProgram("bash"),
      "--norc",
      "--noprofile",
      "-c",
      "source \"$0\" || exit 1\n"
      "f=$(complete -p quorvel | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "\"$f\" && for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
      kDocsDir + "/quorvel.bash"};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto run = runProcess(argv);
  // If the completion function returns nonzero, so does the script; it must therefore return 0
  // even when it has nothing to offer.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

TEST(BashCompletion, BindsAFunctionToQuorvel) {
  const auto run = runProcess({findProgram("bash"), "--norc", "--noprofile", "-c",
                               "source \"$0\" && complete -p quorvel", kDocsDir + "/quorvel.bash"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "complete -F _quorvel quorvel\n");
}

TEST(BashCompletion, OffersCommandsOptionsValuesAndOperands) {
  const TempDir dir;
  // The prefix "a" is to match both a file and a directory; writing another/x is what brings the
  // directory into being.
  dir.write("alpha.txt", "a");
  dir.write("another/x", "x");
  std::string allNames;
  // Offers are compared as exact text, so the completion has to list the commands in the table's
  // order.
  for (const CommandEntry& command : allCommands()) allNames += fmt::format("{}\n", command.name);
  const struct {
    std::vector<std::string> words;
    std::string offers;
  } cases[] = {
      {{"quorvel", ""}, allNames},
      {{"quorvel", "lo"}, "login\nlogs\n"},
      {{"quorvel", "--v"}, "--version\n"},
      {{"quorvel", "logs", "--"}, "--lines\n--follow\n--level\n--export\n--help\n"},
      {{"quorvel", "logs", "--level", ""}, "debug\ninfo\nwarn\nerror\n"},
      {{"quorvel", "logs", "--level", "warn", "--e"}, "--export\n"},
      {{"quorvel", "start", "--c"}, "--confirm-deletions\n"},
      {{"quorvel", "service", ""}, "install\nuninstall\n"},
      {{"quorvel", "service", "install", ""}, ""},
      {{"quorvel", "help", "st"}, "start\nstop\nstatus\n"},
      {{"quorvel", "why", dir / "a"}, fmt::format("{}\n{}\n", dir / "alpha.txt", dir / "another")},
      {{"quorvel", "why", dir / "alpha.txt", dir / "a"}, ""},
      {{"quorvel", "nosuchcommand", ""}, ""},
  };
  for (const auto& c : cases) {
    std::string typed;
    for (const std::string& word : c.words) typed += fmt::format("[{}]", word);
    std::string offers = bashOffers(c.words);
    // Indexing the second word is fine because each case has at least two. Sorting puts alpha.txt
    // before another, as the expected text has them.
    if (c.words[1] == "why") {  // compgen -f lists in directory order
      std::vector<std::string> lines;
      for (size_t at = 0, end; (end = offers.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(offers.substr(at, end - at));
      }
      std::sort(lines.begin(), lines.end());
      offers.clear();
      for (const std::string& line : lines) offers += line + '\n';
    }
    EXPECT_EQ(offers, c.offers) << typed;
  }
}

TEST(ZshCompletion, LoadsAndCompletesThroughCompinit) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  // compinit writes its dump file under HOME, so a temporary one keeps the user's own dump
  // untouched.
  const TempDir home;
  // -n parses the file without running it, so syntax errors show up apart from loading problems.
  const auto syntax = runProcess({findProgram("zsh"), "-n", kDocsDir + "/_quorvel"});
  EXPECT_EQ(syntax.exitCode, 0) << syntax.err;
  // compinit finds the file by its #compdef line in $fpath and binds it.
  const auto loaded = runProcess(
      {findProgram("zsh"), "-f", "-c",
       "fpath=(\"$0\" $fpath); autoload -U compinit && compinit -u -d \"$HOME/.zcompdump\" && "
       "print -r -- $_comps[quorvel]",
       kDocsDir},
      {.env = {"HOME=" + home.path()}});
  EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
  // _comps maps a command to its completion function, so this output proves that compinit read the
  // #compdef line and registered quorvel.
  EXPECT_EQ(loaded.out, "_quorvel\n");
}

}  // namespace
}  // namespace quorvel::cli
