// The sync command: one full sync now, or what one would do.
//
// `sync` asks a running daemon for a cycle and waits for its end (the
// control socket's "sync" op); without a daemon it holds the daemon lock,
// so that no daemon starts meanwhile, and runs the cycle itself
// (synccore/engine/one_shot.h). `sync --dry-run` prints what a sync would
// do now: the running daemon's plan (the control socket's "plan" op), else
// one decided with read-only parts of its own.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/daemon_lock.h"
#include "cli/output.h"
#include "cli/stop_signals.h"
#include "cli/transfer_limits.h"
#include "synccore/engine/one_shot.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

// How long `sync` waits for the daemon's cycle: a first sync of a large
// tree takes hours; a daemon that stops answers at once.
constexpr std::chrono::seconds kDaemonSyncWait = std::chrono::hours(24);

// Records of ERROR go to standard error, and no log file is written: the
// command's own output and its error are its report (a held deletion's
// WARN records would tell how a daemon carries it out).
void quietLogging() {
  log::setDefault(
      std::make_shared<log::Logger>(log::Logger::Options{.minLevel = log::Level::Error}));
}

EngineConfig engineConfigOf(const ClientConfig& config) {
  return {.ServerURL = config.ServerURL, .Token = config.Token, .SyncDir = config.SyncDir};
}

void printDryRun(const std::vector<std::string>& lines, const std::string& summary,
                 const std::string& heldReason) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  out += summary + "\n";
  if (!heldReason.empty()) out += fmt::format("Note: {}\n", heldReason);
  printOut(out);
}

// The engine's options of a sync run by this command: the daemon's trust
// anchors and rate limits.
EngineOptions oneShotOptions(const ClientConfig& config, TransferLimits& limits) {
  limits.apply(config);
  return {.http = {.caFile = config.CaFile,
                   .uploadLimiter = &limits.upload,
                   .downloadLimiter = &limits.download}};
}

Result<> dryRunHere(const ClientConfig& config) {
  TransferLimits limits;
  OneShotSync parts(engineConfigOf(config), oneShotOptions(config, limits));
  const DryRun run = QV_TRY(parts.dryRun());
  std::vector<std::string> lines;
  for (const DryRunLine& line : run.lines) lines.push_back(formatDryRunLine(line));
  printDryRun(lines, dryRunSummary(run), run.heldReason);
  return {};
}

Result<> dryRunThroughDaemon(pid_t pid) {
  auto answer = askDaemon(OrderedJson{{"op", "plan"}}, kDaemonSyncWait);
  if (!answer) return fail(unansweredError(std::move(answer).error(), pid, kDaemonSyncWait));
  std::vector<std::string> lines;
  std::string summary, heldReason;
  if (auto read = json::read(*answer, "lines", lines); !read) {
    return fail(Error::wrap("the daemon's plan", read.error()));
  }
  if (auto read = json::read(*answer, "summary", summary); !read) {
    return fail(Error::wrap("the daemon's plan", read.error()));
  }
  if (auto read = json::read(*answer, "held_reason", heldReason); !read) {
    return fail(Error::wrap("the daemon's plan", read.error()));
  }
  if (summary.empty()) return fail(Error("the daemon's plan has no \"summary\""));
  printDryRun(lines, summary, heldReason);
  return {};
}

Result<> syncThroughDaemon(pid_t pid) {
  auto answer = askDaemon(OrderedJson{{"op", "sync"}}, kDaemonSyncWait);
  if (!answer) return fail(unansweredError(std::move(answer).error(), pid, kDaemonSyncWait));
  const auto synced = answer->find("synced");
  if (synced == answer->end() || !synced->is_boolean()) {
    return fail(Error("the daemon's answer has no \"synced\""));
  }
  if (!synced->get<bool>()) {
    const auto error = answer->find("error");
    return fail(Error(error != answer->end() && error->is_string() ? error->get<std::string>()
                                                                   : "the daemon's sync failed"));
  }
  printOut(fmt::format("Sync complete (by the daemon, PID {})\n", pid));
  return {};
}

Result<> syncHere(const ClientConfig& config) {
  // Ctrl+C or SIGTERM ends the cycle at its next step, with what it did
  // recorded and saved, as in the daemon. Before any thread exists.
  StopSignals signals;
  QV_TRY(signals.start());
  // A daemon that starts meanwhile finds the lock taken.
  QV_TRY(holdDaemonLock());
  QV_TRY(checkSyncDirOwner(config));
  TransferLimits limits;
  OneShotSync parts(engineConfigOf(config), oneShotOptions(config, limits));
  signals.interruptWith([&parts] { parts.requestStop(); });
  auto synced = parts.syncOnce();
  signals.interruptWith(nullptr);
  QV_TRY(std::move(synced));
  printOut("Sync complete\n");
  return {};
}

}  // namespace

Result<> Sync(const Args& args) {
  bool dry = false;
  for (const GivenOption& given : parseCommandArgs(*findCommand("sync"), args).options) {
    if (given.option->name == "--dry-run") dry = true;
  }
  const ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) return fail(Error("not logged in. Run 'quorvel login' first"));
  QV_TRY(checkSyncDir(config));
  quietLogging();
  const std::optional<pid_t> pid = isDaemonRunning();
  if (dry) return pid ? dryRunThroughDaemon(*pid) : dryRunHere(config);
  if (pid) return syncThroughDaemon(*pid);
  return syncHere(config);
}

}  // namespace quorvel::cli
