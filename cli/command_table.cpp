/*
 * Holds the table that describes the quorvel commands and the scanner that reads a command line
 * against it. The dispatcher finds an entry with findCommand, has checkCommandArgs choose between
 * help, a run or one error, and can then take the bare operands from commandOperands. Those last
 * two walk the words separately but must classify them alike, because the check uses its own
 * operand count to index the other's result. The entries are constants that nothing changes at run
 * time, so pointers and spans into them stay valid for the life of the program.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

// Belongs in the options of every command: checkCommandArgs knows a help request only by finding
// this entry there. A command without it would treat "-h" as an unknown option.
constexpr OptionEntry kHelpOption{"--help", "-h"};

// The option lists are named constants because a CommandEntry keeps only a span over them; a
// temporary array would leave that span dangling.
constexpr std::array<OptionEntry, 1> kHelpOnly = {kHelpOption};
constexpr std::array<OptionEntry, 3> kStartOptions = {
    OptionEntry{"--foreground", "-f"}, OptionEntry{"--confirm-deletions"}, kHelpOption};
constexpr std::array<OptionEntry, 2> kJsonOptions = {OptionEntry{"--json"}, kHelpOption};
// "--level" spells out an empty alias only to reach the third field, which says that it takes a
// value. Short forms are looked up per command, so "-f" can mean follow here and foreground for
// start.
constexpr std::array<OptionEntry, 5> kLogsOptions = {
    OptionEntry{"--lines", "-n", true}, OptionEntry{"--follow", "-f"},
    OptionEntry{"--level", "", true}, OptionEntry{"--export"}, kHelpOption};

// These match only as the command word itself: `quorvel -h start` runs help with the operand
// "start", while in `quorvel start -h` the same "-h" is an option of start.
constexpr std::array<std::string_view, 2> kVersionAliases = {"--version", "-v"};
constexpr std::array<std::string_view, 2> kHelpAliases = {"--help", "-h"};

// Help texts are printed exactly as they stand, so each must end with its own line break. The
// tests also expect each to open with "Usage:", then "  quorvel " and the command's name.
constexpr std::string_view kLoginHelp =
    "Usage:\n"
    "  quorvel login\n"
    "\n"
    "Log in with an email verification code: asks for the server address, your\n"
    "email address and the code the server sends to it, then keeps the login in\n"
    "~/.quorvel/config.json.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kStartHelp =
    "Usage:\n"
    "  quorvel start [options]\n"
    "\n"
    "Start the background sync daemon. Returns once the daemon has begun its\n"
    "first sync, or says why it could not start.\n"
    "\n"
    "Options:\n"
    "  -f, --foreground       Run the daemon in this terminal; Ctrl+C stops it\n"
    "  --confirm-deletions    Carry out the mass deletion the last sync held back\n"
    "  -h, --help             Show this help\n";

constexpr std::string_view kStopHelp =
    "Usage:\n"
    "  quorvel stop\n"
    "\n"
    "Stop the background sync daemon. Returns once the daemon has ended.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kStatusHelp =
    "Usage:\n"
    "  quorvel status [options]\n"
    "\n"
    "Show the account, the server, the sync directory and whether the daemon\n"
    "runs. When the daemon runs, also how the sync stands: up to date, syncing,\n"
    "paused, offline or the last error; when everything was last in sync; the\n"
    "transfers under way with their progress and speed; the changes waiting;\n"
    "deletions held back; and the conflict copies in the sync directory.\n"
    "\n"
    "Options:\n"
    "  --json        Print the status as one JSON object, also when no daemon\n"
    "                runs (its own keys are then null): \"daemon\", \"pid\",\n"
    "                \"logged_in\", \"account\", \"server\", \"sync_dir\", \"state\",\n"
    "                \"last_sync\", \"last_error\", \"offline_since\", \"pending\",\n"
    "                \"in_flight\", \"transfer\", \"held_deletions\", \"conflicts\"\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kLogsHelp =
    "Usage:\n"
    "  quorvel logs [options]\n"
    "\n"
    "View, filter, follow or export the sync daemon's log\n"
    "(~/.quorvel/logs/quorvel.log).\n"
    "\n"
    "Options:\n"
    "  -n, --lines <count>    Show the last <count> lines (default 50)\n"
    "  --level <level>        Only lines of this level: debug, info, warn or error\n"
    "  -f, --follow           Print lines as they are written, also across log\n"
    "                         rotations, until Ctrl+C\n"
    "  --export               Pack the log files, the sync state and the\n"
    "                         configuration (token shortened) into\n"
    "                         quorvel-logs-<time>.zip in this directory\n"
    "  -h, --help             Show this help\n";

constexpr std::string_view kVersionHelp =
    "Usage:\n"
    "  quorvel version\n"
    "\n"
    "Show the version and the commit this program was built from. Also\n"
    "'quorvel --version' and 'quorvel -v'.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kHelpHelp =
    "Usage:\n"
    "  quorvel help [<command>]\n"
    "\n"
    "Show the list of commands, or the usage and options of one command. Also\n"
    "'quorvel <command> --help'.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kConflictsHelp =
    "Usage:\n"
    "  quorvel conflicts [options]\n"
    "\n"
    "List the conflict copies in the sync directory. When a file changed both\n"
    "here and on the server, the server's version is saved beside it as\n"
    "\"<name> (conflict - remote - <time>)<.ext>\". Each line shows a copy, the\n"
    "file it belongs to and when it was made. Works without the daemon.\n"
    "\n"
    "Options:\n"
    "  --json        Print a JSON array of objects with the keys \"copy\",\n"
    "                \"original\" and \"time\"\n"
    "  -h, --help    Show this help\n";

// The table checks only the number of operands here, not the word: `service remove` passes
// checkCommandArgs and is refused by the command itself.
constexpr std::string_view kServiceHelp =
    "Usage:\n"
    "  quorvel service install|uninstall\n"
    "\n"
    "Run the sync daemon as a systemd user service instead of with\n"
    "'quorvel start'.\n"
    "\n"
    "Actions:\n"
    "  install      Write the user unit quorvel.service into\n"
    "               ~/.config/systemd/user/ ($XDG_CONFIG_HOME/systemd/user/ when\n"
    "               set); it runs this program with 'start --foreground'\n"
    "  uninstall    Remove that unit file; disable the service first with\n"
    "               'systemctl --user disable --now quorvel'\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kPauseHelp =
    "Usage:\n"
    "  quorvel pause\n"
    "\n"
    "Have the running daemon start no transfer until 'quorvel resume'; the\n"
    "transfers under way finish. Changes are still noted: 'quorvel status'\n"
    "counts them as pending. The pause lasts across restarts of the daemon.\n"
    "Needs a running daemon.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kResumeHelp =
    "Usage:\n"
    "  quorvel resume\n"
    "\n"
    "Have the running daemon start transfers again after 'quorvel pause': it\n"
    "syncs the changes noted meanwhile. Needs a running daemon.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

// A path that begins with "-" must follow "--": `why -a.txt` is refused as an unknown option,
// while `why -- -a.txt` counts one operand.
constexpr std::string_view kWhyHelp =
    "Usage:\n"
    "  quorvel why <path>\n"
    "\n"
    "Explain what the running daemon knows and would do about one file or\n"
    "directory: its content hash, size and version here, on the server and as\n"
    "last synced, what the next sync would do with it and why, and the last\n"
    "error of its sync. <path> is a path in the sync directory, absolute or\n"
    "relative, or a path from the sync directory's top such as /docs/a.txt.\n"
    "Needs a running daemon.\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

// Login, start, stop, status, logs and version ignore words they do not
// know: scripts written for them keep working.
const std::array<CommandEntry, 12> kCommands = {{
    {.name = "login", .run = Login, .options = kHelpOnly, .strict = false, .help = kLoginHelp},
    {.name = "start", .run = Start, .options = kStartOptions, .strict = false, .help = kStartHelp},
    {.name = "stop", .run = Stop, .options = kHelpOnly, .strict = false, .help = kStopHelp},
    {.name = "status",
     .run = StatusCmd,
     .options = kJsonOptions,
     .strict = false,
     .help = kStatusHelp},
    {.name = "logs", .run = Logs, .options = kLogsOptions, .strict = false, .help = kLogsHelp},
    {.name = "conflicts", .run = Conflicts, .options = kJsonOptions, .help = kConflictsHelp},
    {.name = "service",
     .run = Service,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 1,
     .operandText = "install or uninstall",
     .help = kServiceHelp},
    {.name = "pause", .run = Pause, .options = kHelpOnly, .help = kPauseHelp},
    {.name = "resume", .run = Resume, .options = kHelpOnly, .help = kResumeHelp},
    {.name = "why",
     .run = Why,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 1,
     .operandText = "a path",
     .help = kWhyHelp},
    {.name = "version",
     .aliases = kVersionAliases,
     .options = kHelpOnly,
     .strict = false,
     .help = kVersionHelp},
    {.name = "help",
     .aliases = kHelpAliases,
     .options = kHelpOnly,
     .maxOperands = 1,
     .help = kHelpHelp},
}};

// Compares whole words only, so "-n20" or "--lines=20" matches nothing. An empty alias is skipped
// so that it can never equal a word.
const OptionEntry* findOption(const CommandEntry& command, std::string_view word) {
  for (const OptionEntry& o : command.options) {
    if (word == o.name || (!o.alias.empty() && word == o.alias)) return &o;
  }
  return nullptr;
}

// A lone "-" and an empty word are operands. "--" passes this test too, so callers must handle it
// before they look the word up as an option.
bool isOptionWord(std::string_view word) {
  return word.size() > 1 && word.starts_with('-');
}

Error usageError(const CommandEntry& command, std::string_view what) {
  return errorf("{} (see 'quorvel {} --help')", what, command.name);
}

}  // namespace

std::span<const CommandEntry> allCommands() {
  return kCommands;
}

// The match is exact and case-sensitive ("HELP" finds nothing), and the first entry that fits
// wins, so names and aliases must be unique across the table.
const CommandEntry* findCommand(std::string_view word) {
  for (const CommandEntry& c : kCommands) {
    if (word == c.name || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) {
      return &c;
    }
  }
  return nullptr;
}

// Reads all the words before it refuses anything, since a help option may still follow a fault:
// `conflicts --bogus -h` first notes the unknown option, then returns help at "-h".
Result<ArgsRequest> checkCommandArgs(const CommandEntry& command, const Args& args) {
  std::optional<Error> refusal;  // the first fault; help still wins over it
  const auto refuse = [&](std::string text) {
    if (!refusal) refusal = usageError(command, text);
  };
  int operands = 0;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Once the options have ended, even a second "--" or a "-h" counts as an operand, which is why
    // this test comes first.
    if (optionsEnded || !isOptionWord(word)) {
      ++operands;
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionEntry* option = findOption(command, word);
    // Whether an unknown option wanted a value can't be known, so the next word is read as usual:
    // in `service -f install`, "install" still counts as an operand.
    if (option == nullptr) {
      refuse(fmt::format("unknown option \"{}\" for 'quorvel {}'", word, command.name));
      continue;
    }
    // Comparing the entry's name covers "-h" as well, because findOption returns the same entry
    // for both spellings.
    if (option->name == kHelpOption.name) return ArgsRequest::help;
    if (option->takesValue) {
      // Steps over the value so that it is neither counted as an operand nor read as an option: in
      // `logs --level -h` the "-h" is used up here and the result is a run.
      if (i + 1 < args.size()) {
        ++i;
      } else {
        refuse(fmt::format("option \"{}\" needs a value", word));
      }
    }
  }
  // A lenient command drops any fault noted above, so `logs -n` without a value still reaches the
  // command. The scan had to come first all the same, to find a help option.
  if (!command.strict) return ArgsRequest::run;
  // The first operand over the limit is the one at index maxOperands: `help start stop` has 2
  // operands against a limit of 1, so given[1], "stop", is named. The index is in range only while
  // commandOperands counts as the loop above does.
  if (!refusal && operands > command.maxOperands) {
    const Args given = commandOperands(command, args);
    refuse(fmt::format("unexpected argument \"{}\" for 'quorvel {}'", given[command.maxOperands],
                       command.name));
  }
  // Runs only if nothing was refused before, so `service -f` reports the unknown option and not
  // the missing action as well.
  if (!refusal && operands < command.minOperands) {
    refuse(fmt::format("'quorvel {}' needs {}", command.name, command.operandText));
  }
  if (refusal) return fail(*refusal);
  return ArgsRequest::run;
}

// Makes the same walk as checkCommandArgs but reports no faults: unknown options are left out
// silently. `help -- --all` gives the single operand "--all". A change to how words are classified
// must be made in both loops.
Args commandOperands(const CommandEntry& command, const Args& args) {
  Args operands;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (optionsEnded || !isOptionWord(word)) {
      operands.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (const OptionEntry* option = findOption(command, word);
               option != nullptr && option->takesValue) {
      // Needs no bounds check: if the option is the last word, the index merely passes the end and
      // the loop stops.
      ++i;
    }
  }
  return operands;
}

}  // namespace quorvel::cli
