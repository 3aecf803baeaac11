// The command table's help texts read back as parts, for the manual page and
// the shell completions quorvel-docgen writes from them.
//
// A help text is read as the table writes it: a "Usage:" block of indented
// lines, paragraphs of unindented lines, and sections under a one-word
// heading such as "Options:" whose entries are a term, two or more spaces
// and its text, continued on deeper-indented lines.
//
// Pure functions; used by the build-only program quorvel-docgen alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace quorvel::cli::docgen {

struct HelpEntry {
  std::string term;  // "-n, --lines <count>"
  std::string text;  // its lines joined with spaces
};

struct HelpSection {
  std::string title;  // "Options"
  std::vector<HelpEntry> entries;
};

struct ParsedHelp {
  std::vector<std::string> usage;       // "quorvel logs [options]"
  std::vector<std::string> paragraphs;  // each joined into one line
  std::vector<HelpSection> sections;
};

// The parts of a help text (see above); lines that fit none of them go to
// the paragraphs.
ParsedHelp parseHelp(std::string_view help);

// text without leading and trailing spaces.
std::string trimmed(std::string_view text);

// Appends words (trimmed) to `to`, a space between them; nothing when
// words is blank.
void appendWords(std::string& to, std::string_view words);

// The text up to the end of its first sentence, without the full stop.
std::string firstSentence(std::string_view text);

// The operands of the usage line "quorvel <name> ..." ("<path>",
// "install|uninstall", "[<command>]"), "[options]" left out.
std::vector<std::string> usageOperands(const CommandEntry& command, const ParsedHelp& help);

// What completes an operand: ":path" for a file name ("<path>", "<file>",
// "<directory>"), else the words to offer, space-separated: the command
// names for "<command>", the alternatives of "a|b"; empty for anything else.
std::string operandCompletion(std::string_view operand);

// The values an option's text lists after its last colon ("Only lines of
// this level: debug, info, warn or error" gives "debug info warn error"),
// or empty when what follows is not such a list of plain words.
std::string optionValues(std::string_view text);

// The text of the help's entry that names option, or empty.
std::string optionText(const ParsedHelp& help, const OptionEntry& option);

// The sentences of the help texts' paragraphs that contain word, each once.
std::string sentencesNaming(std::string_view word);

// The manual page quorvel.1 (roff, man macros).
std::string manPage();

// The bash completion: a function _quorvel bound to quorvel with complete -F.
std::string bashCompletion();

// The zsh completion: the file _quorvel of a directory in $fpath.
std::string zshCompletion();

}  // namespace quorvel::cli::docgen
