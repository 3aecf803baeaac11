// The manual page: a fixed head and tail around the command table's help
// texts, one subsection per command in the table's order.
#include <fmt/format.h>

#include "cli/docgen/help_text.h"

#ifndef QUORVEL_VERSION
// Used only when the build does not define the version; either way it must be a string literal or
// string, as it fills the page's .TH line.
#define QUORVEL_VERSION "3.0"
#endif

namespace quorvel::cli::docgen {

namespace {

// text as roff input: backslashes and minus signs escaped, and a line that
// would start with a control character made a text line.
std::string roff(std::string_view text) {
  std::string out;
  // Only the first character needs this, since the parts parseHelp returns hold no line breaks.
  // For example, ".quorvel" becomes "\&.quorvel", where \& prints nothing.
  if (text.starts_with('.') || text.starts_with('\'')) out = "\\&";
  for (const char c : text) {
    if (c == '\\') {
      // A lone backslash would start a roff escape; \e prints one instead.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string manPage() {
  std::string out = fmt::format(
      ".TH QUORVEL 1 \"\" \"quorvel {}\" \"User Commands\"\n"
      ".SH NAME\n"
      "quorvel \\- team file sync client and its daemon\n"
      ".SH SYNOPSIS\n"
      ".B quorvel\n"
      ".I command\n"
      ".RI [ options ]\n"
      ".SH DESCRIPTION\n"
      "quorvel keeps one local directory in two\\-way sync with the user's folders on a\n"
      "team server. One program is both the command\\-line tool and the background\n"
      "daemon that does the syncing.\n"
      ".PP\n"
      "Each command below also shows its help with\n"
      ".BR \"quorvel help\" \" \\fIcommand\\fR\"\n"
      "or\n"
      ".BR \"quorvel \\fIcommand\\fB \\-\\-help\" .\n"
      ".SH COMMANDS\n",
      QUORVEL_VERSION);
  for (const CommandEntry& command : allCommands()) {
    const ParsedHelp help = parseHelp(command.help);
    out += fmt::format(".SS {}\n", command.name);
    if (!help.usage.empty()) {
      // No-fill mode keeps each usage on its own line; without it roff would run them together as
      // one paragraph.
      out += ".nf\n";
      for (const std::string& usage : help.usage) out += fmt::format("\\fB{}\\fR\n", roff(usage));
      out += ".fi\n";
    }
    for (const std::string& paragraph : help.paragraphs) {
      out += fmt::format(".PP\n{}\n", roff(paragraph));
    }
    for (const HelpSection& section : help.sections) {
      out += fmt::format(".PP\n{}:\n", roff(section.title));
      for (const HelpEntry& entry : section.entries) {
        // .TP takes the next line as the tag and indents what follows, so the term must come
        // directly after it and the text after that.
        out += fmt::format(".TP\n.B {}\n", roff(entry.term));
        // An entry without text adds no line, as an empty one would show up as extra vertical
        // space.
        if (!entry.text.empty()) out += roff(entry.text) + "\n";
      }
    }
  }
  // The whole section is left out when no help paragraph mentions the variable, rather than
  // printing a heading with nothing to say.
  if (const std::string level = sentencesNaming("QUORVEL_LOG_LEVEL"); !level.empty()) {
    out += fmt::format(".SH ENVIRONMENT\n.TP\n.B QUORVEL_LOG_LEVEL\n{}\n", roff(level));
  }
  out +=
      ".SH FILES\n"
      ".TP\n"
      ".I ~/.quorvel/config.json\n"
      "The login and the sync directory.\n"
      ".TP\n"
      ".I ~/.quorvel/logs/quorvel.log\n"
      "The daemon's log, with up to five rotated copies beside it.\n"
      ".SH SEE ALSO\n"
      ".BR systemctl (1)\n";
  return out;
}

}  // namespace quorvel::cli::docgen
