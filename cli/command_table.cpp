/*
 * Holds the table of commands with their options, operand limits and help texts, and interprets
 * command lines by it. A word is looked up with findCommand, or with nearestCommand for a
 * suggestion; checkCommandArgs then settles, before the command runs, whether to show help, warn,
 * refuse or go on. It rests on parseCommandArgs, which commands can call again to read their
 * options by the same rules. That parser collects faults instead of failing, so lenient and strict
 * commands can share it. The table is constant, and the pointers handed out lead into it.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

// parseCommandArgs knows a request for help by this name, and only if the command lists the
// option. An options array without it would make --help an unknown option.
constexpr OptionEntry kHelpOption{"--help", "-h"};

constexpr std::array<OptionEntry, 1> kHelpOnly = {kHelpOption};
// Short forms are looked up within one command only, so -f can mean --foreground here and --follow
// for logs.
constexpr std::array<OptionEntry, 3> kStartOptions = {
    OptionEntry{"--foreground", "-f"}, OptionEntry{"--confirm-deletions"}, kHelpOption};
constexpr std::array<OptionEntry, 2> kJsonOptions = {OptionEntry{"--json"}, kHelpOption};
// The third field says that the option takes a value. --level has no short form and gives an empty
// alias to reach that field; findOption and findJoinedOption pass over empty aliases.
constexpr std::array<OptionEntry, 5> kLogsOptions = {
    OptionEntry{"--lines", "-n", true}, OptionEntry{"--follow", "-f"},
    OptionEntry{"--level", "", true}, OptionEntry{"--export"}, kHelpOption};

// These are matched as the command word itself, as in 'quorvel -v', and not as options of a
// command.
constexpr std::array<std::string_view, 2> kVersionAliases = {"--version", "-v"};
constexpr std::array<std::string_view, 2> kHelpAliases = {"--help", "-h"};

// The help texts are printed as they stand, so each ends with its own line break. Nothing ties
// them to the option arrays: a new option has to be added to both.
constexpr std::string_view kLoginHelp =
    "Usage:\n"
    "  quorvel login\n"
    "\n"
    "Log in with an email verification code: asks for the server address, your\n"
    "email address and the code the server sends to it, then keeps the login in\n"
    "~/.quorvel/config.json.\n"
    "\n"
    "A server whose certificate is not trusted is shown (subject, issuer and\n"
    "SHA-256 fingerprint), and login asks for the PEM file of the certificate\n"
    "authority that issued it; the file is kept as ca_file once it makes the\n"
    "certificate trusted. SSL_CERT_FILE and CURL_CA_BUNDLE name more such files.\n"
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
    "deletions held back; the bandwidth limits when one is set; and the\n"
    "conflict copies in the sync directory.\n"
    "\n"
    "Options:\n"
    "  --json        Print the status as one JSON object, also when no daemon\n"
    "                runs (its own keys are then null): \"daemon\", \"pid\",\n"
    "                \"logged_in\", \"account\", \"server\", \"sync_dir\", \"state\",\n"
    "                \"last_sync\", \"last_error\", \"offline_since\", \"pending\",\n"
    "                \"in_flight\", \"transfer\", \"held_deletions\", \"limits\",\n"
    "                \"conflicts\"\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kLogsHelp =
    "Usage:\n"
    "  quorvel logs [options]\n"
    "\n"
    "View, filter, follow or export the sync daemon's log\n"
    "(~/.quorvel/logs/quorvel.log).\n"
    "\n"
    "The daemon logs at the level QUORVEL_LOG_LEVEL names when it starts: debug,\n"
    "info, warn or error (in any case; unset, empty or another value: info).\n"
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

constexpr std::array<OptionEntry, 3> kActivityOptions = {OptionEntry{"--count", "-n", true},
                                                         OptionEntry{"--json"}, kHelpOption};

// The default of 20 repeats kDefaultCount in cli/activity.cpp; the two have to change together.
constexpr std::string_view kActivityHelp =
    "Usage:\n"
    "  quorvel activity [options]\n"
    "\n"
    "List the last things sync did, newest first: when, which way (up, down,\n"
    "deleted here, deleted there, conflict, move), the path and its size. The\n"
    "list is kept in the sync directory's .quorvel/activity.jsonl across\n"
    "restarts, its oldest records dropped as it grows. Works without the daemon.\n"
    "\n"
    "Options:\n"
    "  -n, --count N    Show the last N records (default 20)\n"
    "  --json           Print a JSON array of objects with the keys \"time\",\n"
    "                   \"direction\", \"path\", \"size\" and, for a move, \"from\"\n"
    "  -h, --help       Show this help\n";
// --deleted takes the place of the path, so the table sets no minimum of operands for this
// command, and checkCommandArgs lets it through without a path.
constexpr std::array<OptionEntry, 2> kVersionsOptions = {OptionEntry{"--deleted"}, kHelpOption};
// This --version does not clash with the alias of the version command, because findCommand is
// given only the first word of the command line.
constexpr std::array<OptionEntry, 2> kRestoreOptions = {OptionEntry{"--version", "", true},
                                                        kHelpOption};

constexpr std::string_view kVersionsHelp =
    "Usage:\n"
    "  quorvel versions <path>\n"
    "  quorvel versions --deleted\n"
    "\n"
    "List the versions this device kept of a file: before sync replaces a\n"
    "file with a download from the server or deletes it because it was\n"
    "deleted on the server, the old content is kept in the sync directory's\n"
    ".quorvel/versions for 30 days, within a size bound (10% of the file\n"
    "system or 5 GiB, whichever is less; versions_max_age_days and\n"
    "versions_max_bytes in ~/.quorvel/config.json change them, and\n"
    "versions_max_bytes 0 keeps none). Each line tells the version's number,\n"
    "when it was kept, its size and what replaced it. Works without the\n"
    "daemon.\n"
    "\n"
    "Options:\n"
    "  --deleted     List the files whose only copy is a version\n"
    "  -h, --help    Show this help\n";

constexpr std::string_view kRestoreHelp =
    "Usage:\n"
    "  quorvel restore <path> [options]\n"
    "\n"
    "Put back a version of a file that this device kept (see 'quorvel\n"
    "versions'): the newest unless --version says which. The restored file\n"
    "syncs as a local edit. A newer edit of the file made here is kept beside\n"
    "it as a conflict copy. Works without the daemon.\n"
    "\n"
    "Options:\n"
    "  --version N   The version to put back, numbered as 'quorvel versions'\n"
    "                lists them (1, the newest, by default)\n"
    "  -h, --help    Show this help\n";

constexpr std::array<OptionEntry, 2> kSyncOptions = {OptionEntry{"--dry-run"}, kHelpOption};

constexpr std::string_view kSyncHelp =
    "Usage:\n"
    "  quorvel sync [--dry-run]\n"
    "\n"
    "Run one full sync of the sync directory with the server and exit once it\n"
    "is done: exit status 0, or 1 with the cause. With a daemon running, the\n"
    "daemon runs the sync and the command waits for it; without one, the\n"
    "command runs it itself and no daemon can start meanwhile (for cron and\n"
    "scripts). Ignore rules apply, and deletions that the mass-deletion guard\n"
    "holds back are not carried out: the command then exits 1 with the\n"
    "guard's reason.\n"
    "\n"
    "Options:\n"
    "  --dry-run     Print what a sync would do now, one line per upload,\n"
    "                download, deletion, conflict, move and held deletion,\n"
    "                then a summary; nothing changes on either side\n"
    "  -h, --help    Show this help\n";

// The table bounds the operands to between one and three, because 'list' stands alone while 'set'
// adds a key and a value. Which number fits which action is not checked here.
constexpr std::string_view kConfigHelp =
    "Usage:\n"
    "  quorvel config get <key>\n"
    "  quorvel config set <key> <value>\n"
    "  quorvel config unset <key>\n"
    "  quorvel config list\n"
    "\n"
    "Show or change the settings in ~/.quorvel/config.json. 'list' shows every\n"
    "key with its value; 'unset' takes a key back to its default. A running\n"
    "daemon takes a new rate limit at once; other keys from its next start.\n"
    "\n"
    "Keys:\n"
    "  max_upload_rate      Bytes per second over all uploads together, such as\n"
    "                       500K or 2M (K, M, G: 1024, 1024^2, 1024^3 bytes;\n"
    "                       at least 1K); unset: unlimited\n"
    "  max_download_rate    The same over all downloads together\n"
    "  sync_dir             The directory kept in sync (an absolute path)\n"
    "  ca_file              A PEM file of the certificate authority of a server\n"
    "                       with a private certificate, trusted beside the\n"
    "                       system's\n"
    "  versions_max_age_days\n"
    "                       Days the versions of replaced and deleted files are\n"
    "                       kept (default 30)\n"
    "  versions_max_bytes   The room they may take, such as 2G; 0 keeps none\n"
    "                       (default: 10% of the file system or 5G)\n"
    "  server_url, email    Shown only; 'quorvel login' sets them\n"
    "  token                The login: never shown, only whether it is set\n"
    "\n"
    "Options:\n"
    "  -h, --help    Show this help\n";

// There is no line break at the end, because usageText starts every entry with one.
constexpr std::string_view kUsageHeader =
    "Quorvel - Team file sync & sharing\n"
    "\n"
    "Usage:\n"
    "  quorvel <command>\n"
    "\n"
    "Commands:";

// Login, start, stop, status, logs and version ignore words they do not
// know, with a warning: scripts written for them keep working.
const std::array<CommandEntry, 18> kCommands = {{
    {.name = "login",
     .summary = "Log in with email verification code",
     .list = UsageList::first,
     .run = Login,
     .options = kHelpOnly,
     .strict = false,
     .help = kLoginHelp},
    {.name = "start",
     .summary = "Start background sync daemon",
     .list = UsageList::first,
     .run = Start,
     .options = kStartOptions,
     .strict = false,
     .help = kStartHelp},
    {.name = "stop",
     .summary = "Stop background sync daemon",
     .list = UsageList::first,
     .run = Stop,
     .options = kHelpOnly,
     .strict = false,
     .help = kStopHelp},
    {.name = "status",
     .summary = "Show current sync status",
     .list = UsageList::first,
     .run = StatusCmd,
     .options = kJsonOptions,
     .strict = false,
     .help = kStatusHelp},
    {.name = "logs",
     .summary = "View, filter, follow, or export sync logs",
     .list = UsageList::first,
     .run = Logs,
     .options = kLogsOptions,
     .strict = false,
     .help = kLogsHelp},
    {.name = "version",
     .summary = "Show version information",
     .list = UsageList::first,
     .aliases = kVersionAliases,
     .options = kHelpOnly,
     .strict = false,
     .help = kVersionHelp},
    {.name = "help",
     .summary = "Show this help message",
     .list = UsageList::first,
     .aliases = kHelpAliases,
     .options = kHelpOnly,
     .maxOperands = 1,
     .help = kHelpHelp},
    {.name = "pause",
     .summary = "Hold transfers of the running daemon",
     .run = Pause,
     .options = kHelpOnly,
     .help = kPauseHelp},
    {.name = "resume",
     .summary = "Let the running daemon transfer again",
     .run = Resume,
     .options = kHelpOnly,
     .help = kResumeHelp},
    {.name = "why",
     .summary = "Explain what the daemon would do with a path",
     .run = Why,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 1,
     .operandText = "a path",
     .help = kWhyHelp},
    {.name = "conflicts",
     .summary = "List the conflict copies in the sync directory",
     .run = Conflicts,
     .options = kJsonOptions,
     .help = kConflictsHelp},
    {.name = "service",
     .summary = "Install or remove the systemd user service",
     .run = Service,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 1,
     .operandText = "install or uninstall",
     .help = kServiceHelp},
    {.name = "activity",
     .summary = "List what sync did lately",
     .run = Activity,
     .options = kActivityOptions,
     .help = kActivityHelp},
    {.name = "versions",
     .summary = "List the versions kept of a file",
     .run = Versions,
     .options = kVersionsOptions,
     .maxOperands = 1,
     .help = kVersionsHelp},
    {.name = "restore",
     .summary = "Put back a version kept of a file",
     .run = Restore,
     .options = kRestoreOptions,
     .minOperands = 1,
     .maxOperands = 1,
     .operandText = "a path",
     .help = kRestoreHelp},
    {.name = "exclude",
     .summary = "Keep paths out of sync on this device only",
     .run = Exclude,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 2,
     .operandText = "add, remove or list",
     .help = "Usage:\n"
             "  quorvel exclude add|remove|list [<pattern>]\n"
             "\n"
             "Keep paths out of sync on this device only, such as a large /media/ on a\n"
             "laptop. An excluded path is neither downloaded here nor uploaded from\n"
             "here, and removing it here deletes nothing on the server. Patterns are\n"
             "those of .quorvelignore, which holds the rules of every device; the\n"
             "excludes are kept in .quorvel/excludes in the sync directory, which\n"
             "never syncs. A running daemon takes a change at once; removing a rule\n"
             "brings its paths back as new, deleting nothing.\n"
             "\n"
             "Actions:\n"
             "  add <pattern>       Exclude the paths pattern matches, such as /media/\n"
             "                      or *.iso\n"
             "  remove <pattern>    Take back an exclude, as 'exclude list' shows it\n"
             "  list                Show this device's excludes\n"
             "\n"
             "Options:\n"
             "  -h, --help    Show this help\n"},
    {.name = "sync",
     .summary = "Run one full sync now, or show what it would do",
     .run = Sync,
     .options = kSyncOptions,
     .help = kSyncHelp},
    {.name = "config",
     .summary = "Show or change settings such as bandwidth limits",
     .run = ConfigCmd,
     .options = kHelpOnly,
     .minOperands = 1,
     .maxOperands = 3,
     .operandText = "get, set, unset or list",
     .help = kConfigHelp},
}};

// Matches whole words only, with case; "--lines=3" is left to findJoinedOption. The test for an
// empty alias keeps an empty word from matching an option without a short form. The result points
// into the command's options, so two lookups of the same option give equal pointers.
const OptionEntry* findOption(const CommandEntry& command, std::string_view word) {
  for (const OptionEntry& o : command.options) {
    if (word == o.name || (!o.alias.empty() && word == o.alias)) return &o;
  }
  return nullptr;
}

// A lone "-" is an operand. "--" does count as an option word, and parseCommandArgs handles it
// before it looks for options. So does "-5", which as an operand needs a "--" before it.
bool isOptionWord(std::string_view word) {
  return word.size() > 1 && word.starts_with('-');
}

// Used for the refusals of strict commands; the warnings of the others add the same hint through
// seeHelp.
Error usageError(const CommandEntry& command, std::string_view what) {
  return errorf("{} (see 'quorvel {} --help')", what, command.name);
}

// Folds ASCII letters only, whatever the locale, and leaves other bytes as they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, letters
// compared without case.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i letters of a to the first j of b. The extra
  // row and column stand for the empty beginnings: reaching j letters from none takes j
  // insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      // The three ways to get here are dropping a letter of a, inserting one of b, and replacing
      // one, which costs nothing if the letters are equal. Each builds on a cell already filled,
      // so the loops must run upwards.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in the wrong order count as one edit. For "tsart" and "start", d[2][2]
      // would be 2 by replacing both letters, but is d[0][0] + 1 = 1 by the swap. Both indexes
      // must be above 1, or the look back by two would leave the table.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Whether word is near enough to name to be taken for a typing mistake:
// at most two edits, and at most a third of the name.
bool isNear(std::string_view word, std::string_view name) {
  const size_t distance = editDistance(word, name);
  // Multiplying avoids the rounding of a division. One edit needs a name of at least three
  // characters and two edits one of at least six: "stpo" is near "stop" (3 <= 4), and "stat" is
  // just near "status" with two edits (6 <= 6).
  return distance <= 2 && distance * 3 <= name.size();
}

// Gives nothing when no option is close enough. The returned name is a view of the table's text,
// not of word, so it may outlive the arguments.
std::optional<std::string_view> nearestOption(const CommandEntry& command, std::string_view word) {
  // The name part of "--name=value".
  if (const size_t eq = word.find('='); eq != std::string_view::npos) word = word.substr(0, eq);
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (const OptionEntry& o : command.options) {
    // Only words with two dashes get a suggestion, since a mistyped short option says too little.
    // The dashes count in the length: "--jsn" is one edit from "--json", and 3 <= 6.
    if (!word.starts_with("--") || !isNear(word, o.name)) continue;
    const size_t distance = editDistance(word, o.name);
    // On equal distance the option listed first stays.
    if (!best || distance < bestDistance) {
      best = o.name;
      bestDistance = distance;
    }
  }
  return best;
}

// The option a word names with its value inside: "--lines=3", or "-n3"
// for a one-letter alias. Null when the word is no such form.
const OptionEntry* findJoinedOption(const CommandEntry& command, std::string_view word,
                                    std::string_view& value) {
  for (const OptionEntry& o : command.options) {
    // The '=' must follow the name directly, so "--linesx=3" does not match. The length is
    // compared first because it keeps the index in range. Flags match here too, so that
    // parseCommandArgs can say that they take no value, and "--lines=" gives an empty value.
    if (word.size() > o.name.size() && word.starts_with(o.name) && word[o.name.size()] == '=') {
      value = word.substr(o.name.size() + 1);
      return &o;
    }
    // The short form joins only with options that take a value. Flags are not bundled: "-fx" is no
    // form of --follow and ends up as an unknown option. More than two characters are needed, so
    // "-n" alone never gives an empty value here.
    if (o.takesValue && o.alias.size() == 2 && word.size() > 2 && word.starts_with(o.alias) &&
        !word.starts_with("--")) {
      // The value is a view into word, so it holds only as long as the argument does;
      // parseCommandArgs copies it at once.
      value = word.substr(2);
      return &o;
    }
  }
  return nullptr;
}

}  // namespace

// The view covers a constant array that lasts as long as the program, so callers may keep pointers
// to its entries.
std::span<const CommandEntry> allCommands() {
  return kCommands;
}

// The match is exact and includes case, and null means unknown. A command that looks up its own
// entry, as activity does, uses the result without a test, so its name there must stay the same as
// in the table.
const CommandEntry* findCommand(std::string_view word) {
  for (const CommandEntry& c : kCommands) {
    if (word == c.name || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) {
      return &c;
    }
  }
  return nullptr;
}

// Compares with the names only, not the aliases, and gives null when nothing is near. For "stat"
// it picks "start" with one edit over "status" with two.
const CommandEntry* nearestCommand(std::string_view word) {
  const CommandEntry* best = nullptr;
  size_t bestDistance = 0;
  for (const CommandEntry& c : kCommands) {
    // "--Version" is near "version" once its dashes are set aside.
    std::string_view bare = word;
    while (bare.starts_with('-')) bare.remove_prefix(1);
    // A word made only of dashes has nothing left to compare.
    if (bare.empty() || !isNear(bare, c.name)) continue;
    const size_t distance = editDistance(bare, c.name);
    // Only a smaller distance replaces the best so far, so among equals the earlier entry of the
    // table wins.
    if (best == nullptr || distance < bestDistance) {
      best = &c;
      bestDistance = distance;
    }
  }
  return best;
}

// The text ends without a line break; the caller adds it.
std::string usageText() {
  std::string text(kUsageHeader);
  // The table is walked once for each of the two lists, so the entries keep their order in the
  // table within each list, wherever the other list's entries stand between them.
  const auto appendList = [&](UsageList list) {
    for (const CommandEntry& c : kCommands) {
      if (c.list != list) continue;
      // Short names are padded to ten columns so that the summaries line up: "login" gets five
      // blanks. A name of ten or more characters would leave no gap, so it gets one blank of its
      // own.
      const std::string name =
          c.name.size() < 10 ? fmt::format("{:<10}", c.name) : fmt::format("{} ", c.name);
      text += fmt::format("\n  {}{}", name, c.summary);
    }
  };
  appendList(UsageList::first);
  text += "\n\nMore commands:";
  appendList(UsageList::more);
  text += "\n\nRun 'quorvel help <command>' or 'quorvel <command> --help' for its options.";
  return text;
}

// Sorts the words into options, operands and faults and never fails itself; what a fault means is
// for checkCommandArgs to decide. For logs, "-n 5 --level=warn x" gives --lines with "5", --level
// with "warn" and the operand "x". Options and operands may be mixed in any order.
ParsedArgs parseCommandArgs(const CommandEntry& command, const Args& args) {
  ParsedArgs parsed;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" every word is an operand, even one with a dash: 'quorvel why -- -a.txt' asks
    // about the file -a.txt.
    if (optionsEnded || !isOptionWord(word)) {
      parsed.operands.push_back(word);
      continue;
    }
    // Has to come before the lookup, which would report "--" as an unknown option. Only the first
    // one is dropped; a second is an operand.
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view joined;
    // The whole word is tried first, so "-n" is the option whose value follows, and only a word
    // that is no option by itself is taken apart.
    const OptionEntry* option = findOption(command, word);
    if (option == nullptr) option = findJoinedOption(command, word, joined);
    if (option == nullptr) {
      // Whether an unknown option was meant to take a value can't be told, so the next word is
      // read on its own: "--foo 3" leaves "3" as an operand.
      parsed.faults.push_back(
          {fmt::format("unknown option \"{}\" for 'quorvel {}'", word, command.name),
           nearestOption(command, word)});
      continue;
    }
    // Help is kept as a flag and not among the options, so commands never meet it in their loops.
    // Since this comes before the checks on values, "--help=x" asks for help as well.
    if (option->name == kHelpOption.name) {
      parsed.help = true;
      continue;
    }
    // findOption gives null for a joined word, so the pointers differ exactly when the option came
    // from findJoinedOption. An empty joined value can't serve as the sign, because "--lines=" is
    // joined too.
    const bool isJoined = option != findOption(command, word);
    if (isJoined && !option->takesValue) {
      parsed.faults.push_back({fmt::format("option \"{}\" takes no value", option->name), {}});
    } else if (isJoined) {
      parsed.options.push_back({option, std::string(joined)});
    } else if (!option->takesValue) {
      parsed.options.push_back({option, {}});
    } else if (i + 1 < args.size()) {
      // The next word becomes the value whatever it looks like: "-n --json" gives --lines or
      // --count the value "--json", and even "--" or "--help" is taken. Advancing i keeps it from
      // being read again as a word of its own.
      parsed.options.push_back({option, args[++i]});
    } else {
      // Reached only when the option is the last word.
      parsed.faults.push_back({fmt::format("option \"{}\" needs a value", word), {}});
    }
  }
  return parsed;
}

// Decides from the words alone and changes nothing, so it can run ahead of the command. The result
// carries a request for help or warnings to print before the command runs; an error means that the
// command must not run.
Result<ArgsCheck> checkCommandArgs(const CommandEntry& command, const Args& args) {
  const ParsedArgs parsed = parseCommandArgs(command, args);
  // Help wins over every fault, so 'quorvel sync --bad --help' still shows the help.
  if (parsed.help) return ArgsCheck{.request = ArgsRequest::help};
  const auto seeHelp = [&] { return fmt::format("(see 'quorvel {} --help')", command.name); };
  // A lenient command is never refused here: each fault and each operand becomes a warning, and
  // the operand limits are not looked at. An option without its value, such as a final "-n", is
  // likewise ignored with a warning.
  if (!command.strict) {
    ArgsCheck check;
    for (const ArgFault& fault : parsed.faults) {
      const std::string nearest =
          fault.nearest ? fmt::format("; did you mean \"{}\"?", *fault.nearest) : "";
      // For 'quorvel logs --folow' this gives: unknown option "--folow" for 'quorvel logs':
      // ignored; did you mean "--follow"? (see 'quorvel logs --help').
      check.warnings.push_back(fmt::format("{}: ignored{} {}", fault.text, nearest, seeHelp()));
    }
    for (const std::string& word : parsed.operands) {
      check.warnings.push_back(
          fmt::format("unexpected argument \"{}\" for 'quorvel {}': ignored {}", word, command.name,
                      seeHelp()));
    }
    return check;
  }
  // Faults come before the operand count, because the value of an unknown option counts as an
  // operand: 'quorvel sync --foo 3' should complain of --foo and not of the 3. Only the first
  // fault is reported.
  if (!parsed.faults.empty()) return fail(usageError(command, parsed.faults.front().text));
  const auto operands = static_cast<int>(parsed.operands.size());
  // Operands count from 0, so the one at index maxOperands is the first too many, and this test
  // proves that it exists. With a limit of one, 'quorvel why a b' names "b".
  if (operands > command.maxOperands) {
    return fail(
        usageError(command, fmt::format("unexpected argument \"{}\" for 'quorvel {}'",
                                        parsed.operands[command.maxOperands], command.name)));
  }
  // operandText completes the sentence, as in "'quorvel why' needs a path", so an entry that sets
  // minOperands must set it too.
  if (operands < command.minOperands) {
    return fail(usageError(
        command, fmt::format("'quorvel {}' needs {}", command.name, command.operandText)));
  }
  // The default request and no warnings: the command may run.
  return ArgsCheck{};
}

// Parses the words afresh and drops the faults, so it suits arguments that checkCommandArgs has
// already accepted. Values of options are not among the operands: for restore, "--version 2 a.txt"
// gives only "a.txt".
Args commandOperands(const CommandEntry& command, const Args& args) {
  return parseCommandArgs(command, args).operands;
}

}  // namespace quorvel::cli
