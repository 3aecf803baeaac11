// The bash and zsh completions: the command words first, then per command
// its options, the values of an option that lists them, and its operands
// (file names, fixed words or command names, as its usage line says).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/docgen/help_text.h"

namespace quorvel::cli::docgen {

namespace {

// One option as both scripts need it. An empty values covers two cases, an option without a value
// and one whose help text lists none, so the generators look at option.takesValue to tell them
// apart.
struct OptionCompletion {
  OptionEntry option;
  std::string text;    // its help text's first sentence
  std::string values;  // the words it takes, or empty
};

// The pointer refers to the entry that allCommands() yielded, so that table must outlive these
// records.
struct CommandCompletion {
  const CommandEntry* command;
  std::string summary;
  std::vector<OptionCompletion> options;
  // Either the marker ":path", which both generators turn into file-name completion, or a
  // space-separated word list.
  std::string operand;  // see operandCompletion(); empty: none
};

// The text's first sentence up to a colon or semicolon: a line's worth.
std::string shortText(std::string_view text) {
  // find gives npos, the largest value, when a mark is absent, so min picks the earlier mark, or
  // the whole sentence when there is neither. "Show it: a; b" becomes "Show it"; "host:port" stays
  // whole, as no space follows its colon.
  std::string out = firstSentence(text);
  return out.substr(0, std::min(out.find(": "), out.find("; ")));
}

// Parses each command's help once and gathers what both generators print, in the order of
// allCommands().
std::vector<CommandCompletion> commandCompletions() {
  std::vector<CommandCompletion> out;
  for (const CommandEntry& command : allCommands()) {
    const ParsedHelp help = parseHelp(command.help);
    CommandCompletion c{.command = &command};
    if (!help.paragraphs.empty()) c.summary = shortText(help.paragraphs.front());
    for (const OptionEntry& option : command.options) {
      const std::string text = optionText(help, option);
      c.options.push_back(
          {option, shortText(text), option.takesValue ? optionValues(text) : std::string()});
    }
    const std::vector<std::string> operands = usageOperands(command, help);
    // Only the first operand's kind is kept: bash offers it at each position below max, zsh at the
    // first one.
    if (!operands.empty() && command.maxOperands > 0) c.operand = operandCompletion(operands[0]);
    out.push_back(std::move(c));
  }
  return out;
}

// text inside single quotes of a shell word.
std::string shellQuoted(std::string_view text) {
  // A quote can't be escaped inside single quotes, so each one closes the string, adds \' and
  // reopens it: it's becomes 'it'\''s'. Empty text gives '', still one word.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// text as an explanation of zsh's _arguments and _describe: no brackets or
// colons, which end it there.
std::string zshText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c == '[' ? '(' : c == ']' ? ')' : c == ':' ? ',' : c;
  }
  return out;
}

}  // namespace

std::string bashCompletion() {
  std::string names;
  std::string aliases;
  std::string cases;
  for (const CommandCompletion& c : commandCompletions()) {
    appendWords(names, c.command->name);
    std::string pattern(c.command->name);
    for (const std::string_view alias : c.command->aliases) {
      appendWords(aliases, alias);
      // Aliases join the case pattern, so a command typed by its alias gets the same options and
      // operands.
      pattern += fmt::format(" | {}", alias);
    }
    std::string options;
    std::string valued;
    std::string values;
    for (const OptionCompletion& o : c.options) {
      std::string words(o.option.name);
      if (!o.option.alias.empty()) words += fmt::format(" | {}", o.option.alias);
      appendWords(options, o.option.name);
      appendWords(options, o.option.alias);
      if (!o.option.takesValue) continue;
      appendWords(valued, o.option.name);
      appendWords(valued, o.option.alias);
      // This arm returns before options and operands are considered. With an empty list it offers
      // nothing, which keeps operand words out of the place of a free-form value.
      values +=
          fmt::format("        {}) _quorvel_words {}; return 0 ;;\n", words, shellQuoted(o.values));
    }
    cases += fmt::format("    {})\n      options={}\n      valued={}\n      operand={}\n", pattern,
                         shellQuoted(options), shellQuoted(valued), shellQuoted(c.operand));
    cases += fmt::format("      max={}\n", c.command->maxOperands);
    if (!values.empty()) cases += fmt::format("      case $prev in\n{}      esac\n", values);
    cases += "      ;;\n";
  }
  // Doubled braces are literal ones for fmt; the three single pairs take aliases, names and cases,
  // in that order. A first word starting with a dash is matched against the aliases, any other
  // against the names. The counting loop steps over a valued option together with its value: after
  // "quorvel cmd --opt v a ", with --opt valued, i goes from 2 to 4 and given ends at 1, so max=1
  // offers nothing more. The spaces around $valued make the match a whole word.
  return fmt::format(
      "# bash completion of quorvel: its commands, their options and operands.\n"
      "# Written by the build from quorvel's help texts.\n"
      "\n"
      "_quorvel_words() {{\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\")\n"
      "}}\n"
      "\n"
      "_quorvel() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    if [[ $cur == -* ]]; then _quorvel_words {}; else _quorvel_words {}; fi\n"
      "    return 0\n"
      "  fi\n"
      "  local options valued operand max\n"
      "  case ${{COMP_WORDS[1]}} in\n"
      "{}"
      "    *) return 0 ;;\n"
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    _quorvel_words \"$options\"\n"
      "    return 0\n"
      "  fi\n"
      "  # The operands before this word; an option's value is none.\n"
      "  local i given=0\n"
      "  for ((i = 2; i < COMP_CWORD; i++)); do\n"
      "    case \" $valued \" in *\" ${{COMP_WORDS[i]}} \"*) ((i++)) || true; continue ;; esac\n"
      "    [[ ${{COMP_WORDS[i]}} == -* ]] || ((given++)) || true\n"
      "  done\n"
      "  ((given < max)) || return 0\n"
      "  if [[ $operand == :path ]]; then\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "  elif [[ -n $operand ]]; then\n"
      "    _quorvel_words \"$operand\"\n"
      "  fi\n"
      "  return 0\n"
      "}}\n"
      "\n"
      "complete -F _quorvel quorvel\n",
      shellQuoted(aliases), shellQuoted(names), cases);
}

std::string zshCompletion() {
  std::string commands;
  std::string cases;
  for (const CommandCompletion& c : commandCompletions()) {
    // _describe splits an entry at its first colon, so the summary must hold none of its own.
    commands += fmt::format("    {}\n",
                            shellQuoted(fmt::format("{}:{}", c.command->name, zshText(c.summary))));
    std::string specs;
    for (const OptionCompletion& o : c.options) {
      // The parenthesised list tells zsh to stop offering both spellings once either is typed, as
      // in '(-f --foreground)-f[text]'.
      std::string exclusive(o.option.name);
      if (!o.option.alias.empty())
        exclusive = fmt::format("({} {})", o.option.alias, o.option.name);
      std::string argument;
      if (o.option.takesValue) {
        // The lone space as action makes zsh expect a value without offering matches.
        argument = o.values.empty() ? ":value: " : fmt::format(":value:({})", o.values);
      }
      for (const std::string_view word : {o.option.name, o.option.alias}) {
        if (word.empty()) continue;
        const std::string spec =
            o.option.alias.empty()
                ? fmt::format("{}[{}]{}", word, zshText(o.text), argument)
                : fmt::format("{}{}[{}]{}", exclusive, word, zshText(o.text), argument);
        // The line continuation leads each spec instead of trailing it, so a command without specs
        // still ends in a valid "_arguments ;;".
        specs += fmt::format(" \\\n        {}", shellQuoted(spec));
      }
    }
    if (c.operand == ":path") {
      specs += " \\\n        '1:path:_files'";
    } else if (!c.operand.empty()) {
      specs += fmt::format(" \\\n        {}", shellQuoted(fmt::format("1:word:({})", c.operand)));
    }
    cases += fmt::format("      {}) _arguments{} ;;\n", c.command->name, specs);
  }
  // The outer _arguments sets state and line; its '*::' form narrows the words to those from the
  // command on, so position 1 in the inner specs is the first operand. The closing test serves two
  // ways of loading: autoloaded, the file's body runs as _quorvel itself and must complete at
  // once; sourced, it only registers the function.
  return fmt::format(
      "#compdef quorvel\n"
      "# zsh completion of quorvel: its commands, their options and operands.\n"
      "# Written by the build from quorvel's help texts.\n"
      "\n"
      "_quorvel() {{\n"
      "  local curcontext=$curcontext state line\n"
      "  local -a commands\n"
      "  commands=(\n"
      "{}"
      "  )\n"
      "  _arguments -C '1: :->command' '*:: :->args'\n"
      "  case $state in\n"
      "    command) _describe -t commands 'quorvel command' commands ;;\n"
      "    args)\n"
      "      case $line[1] in\n"
      "{}"
      "      esac\n"
      "      ;;\n"
      "  esac\n"
      "}}\n"
      "\n"
      "if [[ $funcstack[1] == _quorvel ]]; then\n"
      "  _quorvel \"$@\"\n"
      "else\n"
      "  compdef _quorvel quorvel\n"
      "fi\n",
      commands, cases);
}

}  // namespace quorvel::cli::docgen
