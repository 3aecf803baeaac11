// The commands of the quorvel program as the dispatcher sees them: their
// names, options, help texts and what runs them.
//
// Before a command runs, the words after the command word are read against
// its options (checkCommandArgs): a "-h" or "--help" there asks for the
// command's help, which is printed instead of running anything. Commands
// whose options were fixed before this table existed (login, start, stop,
// status, logs, version) ignore words they do not know, with a warning for
// each; the others refuse an unknown option or a wrong number of operands
// with one error, before anything runs.
//
// An option that takes a value takes the next word whatever it is, so
// `logs --level -h` filters on the level "-h"; it also takes its value in
// the same word, as "--lines=3", or, for a one-letter alias, as "-n3". A
// word "--" ends the options: the words after it are operands.
//
// The table is the one source of the commands, their options and help
// texts: the dispatcher, the usage text and generated documentation read it.
//
// Constant data and pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"

namespace quorvel::cli {

using CommandFn = Result<> (*)(const Args&);

struct OptionEntry {
  std::string_view name;   // "--lines"
  std::string_view alias;  // "-n", or empty
  bool takesValue = false;
};

// Where the usage text lists a command: under "Commands:" (the first list,
// whose text is fixed) or under "More commands:" after it.
enum class UsageList { first, more };

struct CommandEntry {
  std::string_view name;
  // The command's line in the usage text.
  std::string_view summary;
  UsageList list = UsageList::more;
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

// Every command, in the order the usage text lists them within each list.
std::span<const CommandEntry> allCommands();

// The command named by word (its name or an alias), or null.
const CommandEntry* findCommand(std::string_view word);

// The command whose name is nearest to a mistyped word ("statsu" gives
// status; letters compared without case), or null when none is near.
const CommandEntry* nearestCommand(std::string_view word);

// The text `quorvel help` prints, without its final line break: the fixed
// header and the first list, then, after an empty line, "More commands:"
// and the others, each line "  <name padded to ten> <summary>", and a line
// on the help of one command.
std::string usageText();

// One option as given, with its value for an option that takes one.
struct GivenOption {
  const OptionEntry* option = nullptr;
  std::string value;
};

// An option word that does not fit: `unknown option "--jsn" for 'quorvel
// status'`, `option "-n" needs a value` or `option "--json" takes no
// value`, with the known option nearest to an unknown one ("--json").
struct ArgFault {
  std::string text;
  std::optional<std::string_view> nearest;
};

// The words after the command word, read against the command's options.
struct ParsedArgs {
  bool help = false;                 // "-h" or "--help" among the options
  std::vector<GivenOption> options;  // in the order given, help left out
  Args operands;                     // neither options nor their values
  std::vector<ArgFault> faults;      // in the order given
};
ParsedArgs parseCommandArgs(const CommandEntry& command, const Args& args);

enum class ArgsRequest { run, help };

struct ArgsCheck {
  ArgsRequest request = ArgsRequest::run;
  // For a command that ignores words it does not know: one line per word
  // ignored, without "Warning: " and line break, such as `unknown option
  // "--jsn" for 'quorvel status': ignored; did you mean "--json"? (see
  // 'quorvel status --help')`.
  std::vector<std::string> warnings;
};

// What the words after the command word ask for: the command's help when
// they hold "-h" or "--help" as an option, else a run. A strict command
// fails with "unknown option ...", "option ... needs a value", "unexpected
// argument ..." or "... needs ..." instead of running; the others run with
// warnings.
Result<ArgsCheck> checkCommandArgs(const CommandEntry& command, const Args& args);

// The operands among args: the words that are neither options nor their
// values.
Args commandOperands(const CommandEntry& command, const Args& args);

}  // namespace quorvel::cli
