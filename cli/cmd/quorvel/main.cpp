// Entry of the quorvel program: picks the command by the first argument and
// turns its result into output and an exit status (0 or 1). The status is
// the same whether or not the output could be written.
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/command_table.h"
#include "cli/output.h"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "3.0"
#endif
#ifndef QUORVEL_COMMIT
#define QUORVEL_COMMIT "unknown"
#endif

namespace {

constexpr std::string_view version = QUORVEL_VERSION;
constexpr std::string_view commit = QUORVEL_COMMIT;

void printUsage() {
  quorvel::cli::printOut(quorvel::cli::usageText() + "\n");
}

// The help asked for by `quorvel help [<command>]`.
quorvel::Result<> showHelp(const quorvel::cli::Args& topics) {
  if (topics.empty()) {
    printUsage();
    return {};
  }
  const quorvel::cli::CommandEntry* topic = quorvel::cli::findCommand(topics[0]);
  if (topic == nullptr) {
    return quorvel::fail(quorvel::errorf("unknown command \"{}\" (see 'quorvel help')", topics[0]));
  }
  quorvel::cli::printOut(topic->help);
  return {};
}

// Runs the command and gives its result; help and version included.
quorvel::Result<> runCommand(const quorvel::cli::CommandEntry& command,
                             const quorvel::cli::Args& args) {
  using namespace quorvel::cli;
  // Decided before the command runs: help and bad options touch nothing.
  const ArgsCheck check = QV_TRY(checkCommandArgs(command, args));
  if (check.request == ArgsRequest::help) {
    printOut(command.help);
    return {};
  }
  for (const std::string& warning : check.warnings) printErr(fmt::format("Warning: {}\n", warning));
  if (command.name == "help") return showHelp(commandOperands(command, args));
  if (command.name == "version") {
    printOut(fmt::format("quorvel v{} ({})\n", version, commit));
    return {};
  }
  if (command.run == nullptr) {
    return quorvel::fail(
        quorvel::errorf("'quorvel {}' is not available in this version", command.name));
  }
  return command.run(args);
}

int dispatch(int argc, char** argv) {
  using quorvel::cli::printErr;
  using quorvel::cli::printOut;
  if (argc < 2) {
    printUsage();
    return 1;
  }
  const std::string_view name = argv[1];
  const quorvel::cli::CommandEntry* command = quorvel::cli::findCommand(name);
  if (command == nullptr) {
    printErr(fmt::format("Unknown command: {}\n", name));
    printUsage();
    if (const quorvel::cli::CommandEntry* near = quorvel::cli::nearestCommand(name)) {
      printErr(fmt::format("Did you mean 'quorvel {}'?\n", near->name));
    }
    return 1;
  }
  const quorvel::cli::Args args(argv + 2, argv + argc);
  auto result = runCommand(*command, args);
  printOut("");  // what the command left in the buffer comes first
  if (!result) {
    printErr(fmt::format("Error: {}\n", result.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::cli::ensureStandardStreams();
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    // Nothing is meant to throw; should something still, the failure keeps
    // the one failure status instead of aborting.
    quorvel::cli::printErr(fmt::format("Error: {}\n", e.what()));
    return 1;
  }
}
