/*
 * Sends one request to the running daemon over its control socket and turns the reply into fields
 * or an error. askDaemon does the exchange, one line of JSON each way, and askDaemonStatus builds
 * on it to read the status. The remaining functions word the errors that commands show.
 */
#include "cli/control_client.h"

#include <fmt/format.h>

#include "cli/control_socket.h"

namespace quorvel::cli {

namespace {

// Answers are small but for an explanation's hashes and texts.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Keeps the cause inside the wrapped error, so unansweredError can still recognise a timeout with
// is().
Error noAnswer(Error cause) {
  return Error::wrap("the daemon does not answer", std::move(cause));
}

}  // namespace

Result<Json> askDaemon(const OrderedJson& request, std::chrono::seconds wait) {
  // A fixed point in time shared by writing and reading, so a slow write leaves less time for the
  // answer instead of starting the wait afresh.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto fd = connectControlSocket(controlSocketPath());
  if (!fd) return fail(noAnswer(std::move(fd).error()));
  if (auto sent = writeAll(fd->get(), json::dumpCompact(request) + "\n", deadline); !sent) {
    return fail(noAnswer(std::move(sent).error()));
  }
  auto line = readLine(fd->get(), kMaxAnswerBytes, deadline);
  if (!line) return fail(noAnswer(std::move(line).error()));
  auto parsed = json::parse(*line);
  if (!parsed || !parsed->is_object()) {
    return fail(errorf("the daemon's answer is not a JSON object: {}", line->substr(0, 200)));
  }
  Json answer = std::move(*parsed);
  bool ok = false;
  QV_TRY_WRAP(json::read(answer, "ok", ok), "the daemon's answer");
  if (!ok) {
    std::string error;
    QV_TRY_WRAP(json::read(answer, "error", error), "the daemon's answer");
    // A refusal with an empty error text still gives the user a sentence.
    return fail(Error(error.empty() ? "the daemon refused the request" : error));
  }
  return answer;
}

Result<DaemonStatus> askDaemonStatus() {
  const Json answer = QV_TRY(askDaemon(OrderedJson{{"op", "status"}}, kQuickAnswerWait));
  const auto status = answer.find("status");
  if (status == answer.end()) return fail(Error("the daemon's answer has no \"status\""));
  return QV_TRY_WRAP(daemonStatusFromJson(*status), "the daemon's status");
}

Error unansweredError(Error err, pid_t pid, std::chrono::seconds wait) {
  if (!err.is(Errc::timed_out)) return err;
  // {0} is the PID, used three times, and {1} the wait: 4321 and 3s give "(PID 4321) does not
  // answer within 3s" and "kill -CONT 4321".
  return errorf(
      "the daemon (PID {0}) does not answer within {1}s. If it was stopped (Ctrl+Z, SIGSTOP), "
      "'kill -CONT {0}' lets it go on; otherwise run 'quorvel stop', and 'kill -9 {0}' only as a "
      "last resort",
      pid, wait.count());
}

Error noDaemonError() {
  return Error("no daemon running. Run 'quorvel start' first");
}

}  // namespace quorvel::cli
