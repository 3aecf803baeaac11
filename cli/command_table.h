// The commands of the quorvel program as the dispatcher sees them: their
// names, options, help texts and what runs them.
//
// Before a command runs, the words after the command word are read against
// its options (checkCommandArgs): a "-h" or "--help" there asks for the
// command's help, which is printed instead of running anything. Commands
// whose options were fixed before this table existed (login, start, stop,
// status, logs, version) ignore words they do not know; the others refuse
// an unknown option or a wrong number of operands with one error, before
// anything runs.
//
// An option that takes a value takes the next word whatever it is, so
// `logs --level -h` filters on the level "-h". A word "--" ends the options:
// the words after it are operands.
//
// Constant data and pure functions; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "cli/commands.h"

namespace quorvel::cli {

using CommandFn = Result<> (*)(const Args&);

struct OptionEntry {
  std::string_view name;   // "--lines"
  std::string_view alias;  // "-n", or empty
  bool takesValue = false;
};

struct CommandEntry {
  std::string_view name;
  // Further words that name the command ("--version" for version).
  std::span<const std::string_view> aliases;
  // What runs it; null for the commands the dispatcher answers itself (help,
  // version) and for those this build does not have yet.
  CommandFn run = nullptr;
  std::span<const OptionEntry> options;
  // Whether unknown options and operands are refused (see above).
  bool strict = true;
  int minOperands = 0;
  int maxOperands = 0;
  // What a missing operand is called in the error ("a path").
  std::string_view operandText;
  // The text `quorvel help <name>` prints, ending with a line break.
  std::string_view help;
};

// Every command, in the order the help lists them.
std::span<const CommandEntry> allCommands();

// The command named by word (its name or an alias), or null.
const CommandEntry* findCommand(std::string_view word);

enum class ArgsRequest { run, help };

// What the words after the command word ask for: the command's help when
// they hold "-h" or "--help" as an option, else a run. A strict command
// fails with "unknown option ...", "option ... needs a value", "unexpected
// argument ..." or "... needs ..." instead of running.
Result<ArgsRequest> checkCommandArgs(const CommandEntry& command, const Args& args);

// The operands among args: the words that are neither options nor their
// values.
Args commandOperands(const CommandEntry& command, const Args& args);

}  // namespace quorvel::cli
