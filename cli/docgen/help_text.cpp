/*
 * Splits a command's help text by line into usage, paragraphs and titled entries, then answers
 * narrower questions from those parts: which operands a usage line takes, what completes them,
 * which values an option accepts, which sentences mention a variable. parseHelp does the
 * splitting, and the lookups take its result or a single string out of it. Joining goes through
 * appendWords, so wrapped lines come out as one line with single spaces between them. Apart from
 * the command table, which is only read, nothing is shared between calls.
 */
#include "cli/docgen/help_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::cli::docgen {

namespace {

// A blank line gives its full length, which is how parseHelp recognizes empty and all-space lines
// with one comparison. Tabs do not count as indentation.
size_t indentOf(std::string_view line) {
  const size_t at = line.find_first_not_of(' ');
  return at == std::string_view::npos ? line.size() : at;
}

}  // namespace

std::string trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  // Without this return, substr would throw on text that is empty or all spaces.
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') + 1 - begin));
}

void appendWords(std::string& to, std::string_view words) {
  const std::string word = trimmed(words);
  if (word.empty()) return;
  if (!to.empty()) to += ' ';
  to += word;
}

ParsedHelp parseHelp(std::string_view help) {
  ParsedHelp parsed;
  enum class Block { none, usage, paragraph, section } block = Block::none;
  size_t start = 0;
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    const std::string_view line = help.substr(start, end - start);
    start = end + 1;
    const size_t indent = indentOf(line);
    // A blank line ends a usage block or a paragraph but not a section, so entries set apart by
    // blank lines stay under the same heading.
    if (indent == line.size()) {
      if (block != Block::section) block = Block::none;
      continue;
    }
    // The ban on spaces keeps an ordinary sentence ending in a colon from being taken for a
    // heading.
    if (indent == 0 && line.ends_with(':') && line.find(' ') == std::string_view::npos) {
      if (line == "Usage:") {
        block = Block::usage;
      } else {
        parsed.sections.push_back({std::string(line.substr(0, line.size() - 1)), {}});
        block = Block::section;
      }
      continue;
    }
    if (block == Block::usage && indent > 0) {
      parsed.usage.push_back(trimmed(line));
    } else if (block == Block::section && indent > 0) {
      std::vector<HelpEntry>& entries = parsed.sections.back().entries;
      // The search starts after the indentation, which would otherwise match as the gap. In "  -n,
      // --lines <count>  Show" the indent is 2 and the gap is at 21.
      const size_t gap = line.find("  ", indent);
      // The first line of a section opens an entry at any depth, since there is nothing yet to
      // continue.
      if (indent > 2 && !entries.empty()) {
        appendWords(entries.back().text, line);
      } else if (gap == std::string_view::npos) {
        entries.push_back({trimmed(line), {}});
      } else {
        entries.push_back({trimmed(line.substr(0, gap)), trimmed(line.substr(gap))});
      }
    } else {
      // An unindented line also closes a usage block or section; the next line then joins this
      // paragraph unless a blank line or heading comes between.
      if (block != Block::paragraph) parsed.paragraphs.emplace_back();
      appendWords(parsed.paragraphs.back(), line);
      block = Block::paragraph;
    }
  }
  return parsed;
}

// The text up to the end of its first sentence, without the full stop.
std::string firstSentence(std::string_view text) {
  const size_t stop = text.find(". ");
  // With no ". " found, stop is npos and the whole text is taken; its closing full stop is then
  // dropped below.
  std::string_view sentence = text.substr(0, stop);
  if (sentence.ends_with('.')) sentence.remove_suffix(1);
  return std::string(sentence);
}

// The words of the usage line's operands after "quorvel <name>", such as
// "<path>", "install|uninstall" or "[<command>]"; "[options]" left out.
std::vector<std::string> usageOperands(const CommandEntry& command, const ParsedHelp& help) {
  std::vector<std::string> operands;
  // The trailing space keeps a name from matching a longer one that begins with it. A usage line
  // with nothing after the name does not match either and yields no operands.
  const std::string prefix = fmt::format("quorvel {} ", command.name);
  for (const std::string& usage : help.usage) {
    if (!usage.starts_with(prefix)) continue;
    size_t at = prefix.size();
    while (at < usage.size()) {
      const size_t end = std::min(usage.find(' ', at), usage.size());
      const std::string word = usage.substr(at, end - at);
      if (!word.empty() && word != "[options]") operands.push_back(word);
      at = end + 1;
    }
    break;
  }
  return operands;
}

// What completes an operand: ":path" for file names, else the words to offer
// (alternatives "a|b", the command names for "<command>"), or empty.
std::string operandCompletion(std::string_view operand) {
  std::string bare;
  for (const char c : operand) {
    if (c != '[' && c != ']') bare += c;
  }
  if (bare == "<path>" || bare == "<file>" || bare == "<directory>") return ":path";
  if (bare == "<command>") {
    std::string names;
    for (const CommandEntry& c : allCommands()) appendWords(names, c.name);
    return names;
  }
  if (bare.find('|') == std::string::npos) return {};
  for (char& c : bare) {
    if (c == '|') c = ' ';
  }
  return bare;
}

// The values an option's text lists after a colon ("Only lines of this
// level: debug, info, warn or error"), space-separated, or empty.
std::string optionValues(std::string_view text) {
  const size_t colon = text.rfind(": ");
  if (colon == std::string_view::npos) return {};
  std::string values;
  std::string_view rest = text.substr(colon + 2);
  while (!rest.empty()) {
    // Either character ends a word: after "debug" the comma is consumed, and the space behind it
    // gives an empty word that is skipped.
    const size_t end = std::min(rest.find_first_of(", "), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (word != "or" && !word.empty()) {
      for (const char c : word) {
        // One character outside this set means the text after the colon is prose, so the values
        // gathered so far are discarded too.
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return {};
      }
      appendWords(values, word);
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return values;
}

// The text of the help's entry for option, or empty.
std::string optionText(const ParsedHelp& help, const OptionEntry& option) {
  for (const HelpSection& section : help.sections) {
    for (const HelpEntry& entry : section.entries) {
      // The added space lets a name at the very end of the term match, while "--log" still does
      // not match "--log-level".
      const std::string term = entry.term + ' ';
      if (term.find(fmt::format("{} ", option.name)) != std::string::npos ||
          term.find(fmt::format("{},", option.name)) != std::string::npos) {
        return entry.text;
      }
    }
  }
  return {};
}

// The sentences of every help text that name the variable, once each.
std::string sentencesNaming(std::string_view variable) {
  std::string found;
  for (const CommandEntry& command : allCommands()) {
    for (const std::string& paragraph : parseHelp(command.help).paragraphs) {
      size_t begin = 0;
      while (begin < paragraph.size()) {
        size_t end = paragraph.find(". ", begin);
        // Keeps the full stop with its sentence: "A. B." splits at 2 into "A." and " B.", and
        // trimmed drops the space.
        end = end == std::string::npos ? paragraph.size() : end + 1;
        const std::string sentence =
            trimmed(std::string_view(paragraph).substr(begin, end - begin));
        if (sentence.find(variable) != std::string::npos &&
            found.find(sentence) == std::string::npos) {
          appendWords(found, sentence);
        }
        begin = end;
      }
    }
  }
  return found;
}

}  // namespace quorvel::cli::docgen
