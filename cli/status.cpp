// `quorvel status`: the account, the server, the sync directory and whether
// the daemon runs, then, when the daemon answers on its control socket, how
// the sync stands (cli/daemon_status.h). `--json` prints all of it as one
// object, also without a daemon.
#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/conflicts.h"
#include "cli/control_client.h"
#include "cli/daemon_status.h"
#include "cli/output.h"
#include "cli/transfer_rate.h"
#include "synccore/engine/deletion_guard.h"

namespace quorvel::cli {

namespace {

// What status shows, gathered before anything is printed.
struct StatusFacts {
  ClientConfig config;
  std::optional<pid_t> pid;              // the running daemon
  std::optional<DaemonStatus> daemon;    // its answer
  std::optional<Error> unanswered;       // why a running daemon gave none
  std::optional<size_t> conflictCopies;  // nothing when the sync dir cannot be read
};

// Only 1 takes the singular, so zero reads "0 changes".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

StatusFacts gather(ClientConfig config) {
  StatusFacts f{.config = std::move(config), .pid = isDaemonRunning()};
  if (f.pid) {
    if (auto status = askDaemonStatus()) {
      f.daemon = std::move(*status);
    } else {
      f.unanswered = std::move(status).error();
    }
  }
  if (!checkSyncDir(f.config)) return f;
  if (auto copies = findConflictCopies(f.config.SyncDir)) {
    f.conflictCopies = copies->size();
  } else if (copies.error().is(std::errc::no_such_file_or_directory)) {
    f.conflictCopies = 0;  // no sync directory yet
  }
  return f;
}

// The State line's text while the daemon holds back a mass deletion: the
// guard's reason, then how to carry it out and where the rest is told, each
// on a line of its own under it. Nothing when no deletion is held.
std::optional<std::string> heldStateText(const DaemonStatus& d) {
  if (d.state != "error" || d.heldDeletions <= 0 || !d.lastError ||
      !d.lastError->starts_with("mass deletion held back")) {
    return std::nullopt;
  }
  return fmt::format(
      "{}\n          {}\n          'quorvel logs --level warn' tells what it deletes, and how "
      "to keep them",
      *d.lastError, kConfirmDeletionsHint);
}

// The line after "State:    ".
std::string stateText(const DaemonStatus& d, SystemTime now) {
  if (auto held = heldStateText(d)) return *held;
  if (d.state == "idle") return "up to date";
  if (d.state == "paused") return "paused (run 'quorvel resume' to go on)";
  if (d.state == "offline") {
    if (!d.offlineSince) return "offline";
    return fmt::format("offline since {} ({})", formatLocalTime(*d.offlineSince),
                       formatAgo(*d.offlineSince, now));
  }
  return d.state;  // the cause of an error has a line of its own
}

// The lines shown after the daemon line when the daemon answered.
std::string daemonLines(const StatusFacts& f, SystemTime now) {
  if (!f.daemon) {
    // A daemon that took the question and stays silent is told of as the
    // command's error.
    if (f.unanswered && f.unanswered->is(Errc::timed_out)) return "";
    return fmt::format("State:    unknown ({})\n", f.unanswered ? f.unanswered->message() : "");
  }
  const DaemonStatus& d = *f.daemon;
  std::string text = fmt::format("State:    {}\n", stateText(d, now));
  // A held deletion's reason is the State line itself.
  if ((d.state == "offline" || d.state == "error") && d.lastError && !heldStateText(d)) {
    text += fmt::format("Last error: {}\n", *d.lastError);
  }
  text += d.lastSync ? fmt::format("Synced:   {} ({})\n", formatLocalTime(*d.lastSync),
                                   formatAgo(*d.lastSync, now))
                     : "Synced:   not yet\n";
  if (d.transfer)
    text += fmt::format("Transfer: {}\n", formatTransfer(*d.transfer, d.bytesPerSecond));
  text += fmt::format("Pending:  {}\n", plural(d.pending, "change", "changes"));
  if (d.limits && (d.limits->upload || d.limits->download)) {
    text += fmt::format("Limits:   {}\n", formatLimits(*d.limits));
  }
  if (d.heldDeletions > 0) {
    text += fmt::format("Held:     {} held back; see 'quorvel logs --level warn'\n",
                        plural(d.heldDeletions, "deletion", "deletions"));
  }
  if (f.conflictCopies) {
    text += fmt::format("Conflict: {}{}\n",
                        plural(static_cast<int64_t>(*f.conflictCopies), "copy", "copies"),
                        *f.conflictCopies > 0 ? " ('quorvel conflicts' lists them)" : "");
  }
  return text;
}

// The Account and Server lines: whom and where the running daemon syncs
// as, which is what goes on until it is restarted, and the configured ones
// beside them when a login since its start chose others.
struct WhomLines {
  std::string account;
  std::string server;
};

WhomLines whomLines(const StatusFacts& f) {
  const SyncOwner configured = ownerOf(f.config);
  WhomLines lines{.account = f.config.Email, .server = f.config.ServerURL};
  if (!f.daemon || !f.daemon->syncsAs) return lines;
  const DaemonAccount& d = *f.daemon->syncsAs;
  constexpr std::string_view kNext = " (logged in now: {}, used from the next start)";
  if (::strcasecmp(d.account.c_str(), configured.account().c_str()) != 0) {
    lines.account = d.account + fmt::format(fmt::runtime(kNext), f.config.Email);
  }
  if (normalizeServerURL(d.server) != normalizeServerURL(configured.serverURL)) {
    lines.server = d.server + fmt::format(fmt::runtime(kNext), f.config.ServerURL);
  }
  return lines;
}

std::string statusText(const StatusFacts& f) {
  if (f.config.Token.empty()) return "Not logged in. Run 'quorvel login' first.\n";
  const WhomLines whom = whomLines(f);
  std::string text = fmt::format("Account:  {}\nServer:   {}\nSync dir: {}\n", whom.account,
                                 whom.server, f.config.SyncDir);
  if (!f.pid) return text + "Daemon:   stopped\n";
  text += fmt::format("Daemon:   running (PID {})\n", *f.pid);
  return text + daemonLines(f, std::chrono::system_clock::now());
}

template <class T>
OrderedJson orNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson statusJson(const StatusFacts& f) {
  const bool loggedIn = !f.config.Token.empty();
  // The token alone decides whether somebody is logged in; without it the account is null even if
  // the config still holds an email.
  OrderedJson j = {
      {"daemon", f.pid ? "running" : "stopped"},
      {"pid", orNull(f.pid)},
      {"logged_in", loggedIn},
      {"account", loggedIn ? OrderedJson(f.config.Email) : OrderedJson(nullptr)},
      {"server", f.config.ServerURL},
      {"sync_dir", f.config.SyncDir},
  };
  // The daemon's keys, null without its answer.
  OrderedJson engine = toJson(f.daemon.value_or(DaemonStatus{}));
  // Assigns by key, so a name that toJson shared with the keys above would overwrite the value
  // there; the two sets must stay apart.
  for (auto& [key, value] : engine.items()) j[key] = f.daemon ? std::move(value) : nullptr;
  // Counted by this process and not by the daemon, so it is filled in even while the daemon is
  // stopped.
  j["conflicts"] = orNull(f.conflictCopies);
  return j;
}

// The object of --json when the configuration cannot be read: the same keys,
// null where they come from the configuration or the daemon's answer, and
// the configuration's error in "last_error", so that a script still gets an
// object and the reason.
OrderedJson configErrorJson(const Error& error) {
  OrderedJson j = statusJson(StatusFacts{.pid = isDaemonRunning()});
  for (const char* key : {"logged_in", "account", "server", "sync_dir"}) j[key] = nullptr;
  j["last_error"] = error.message();
  return j;
}

}  // namespace

Result<> StatusCmd(const Args& args) {
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  auto loaded = LoadConfig();
  if (!loaded && asJson) printOut(json::dumpIndented(configErrorJson(loaded.error())) + "\n");
  ClientConfig config = QV_TRY(std::move(loaded));
  if (!asJson && config.Token.empty()) {
    printOut("Not logged in. Run 'quorvel login' first.\n");
    return {};
  }
  const StatusFacts facts = gather(std::move(config));
  printOut(asJson ? json::dumpIndented(statusJson(facts)) + "\n" : statusText(facts));
  if (facts.pid && facts.unanswered && facts.unanswered->is(Errc::timed_out)) {
    return fail(unansweredError(*facts.unanswered, *facts.pid, kQuickAnswerWait));
  }
  return {};
}

}  // namespace quorvel::cli
