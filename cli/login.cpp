// quorvel login: signs the user in with an e-mail verification code and
// stores the server address, token and account in the configuration file.
// Nothing is written before the final save, so a failed login leaves the
// configuration (and a newly typed server address) as it was. A running
// daemon goes on with the login it was started with; login says so, and
// warns when the sync directory belongs to another account, which the next
// start would refuse.
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/output.h"
#include "synccore/remote/api.h"

namespace quorvel::cli {

namespace {

// White space as Unicode defines it, in UTF-8, beyond the ASCII characters.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes leading and trailing white space (ASCII and Unicode).
std::string_view trimSpace(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      changed = true;
    } else if (isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      changed = true;
    }
    for (std::string_view space : kWideSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        changed = true;
      }
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return s;
}

// Prints a prompt that stays on the line of the answer.
void prompt(std::string_view text) {
  printOut(text);
}

// One answer: a line of standard input up to and including its line break,
// trimmed. Input that ends first, even after some characters, is the end of
// input and the partial answer is not used.
Result<std::string> readAnswer() {
  char* raw = nullptr;
  size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&raw, &capacity, stdin);
  std::unique_ptr<char, decltype(&::free)> line(raw, &::free);
  if (n < 0 && std::ferror(stdin)) return fail(Error::fromErrno("read standard input", errno));
  if (n <= 0 || line.get()[n - 1] != '\n') return fail(Error("EOF", make_error_code(Errc::eof)));
  return std::string(trimSpace(std::string_view(line.get(), static_cast<size_t>(n))));
}

// A running daemon keeps the login it was started with: the account it
// syncs as (its own word, else the login it was started from) until it is
// restarted.
std::string daemonNote(pid_t pid, const ClientConfig& before) {
  DaemonAccount syncsAs{.account = ownerOf(before).account(), .server = before.ServerURL};
  if (auto status = askDaemonStatus(); status && status->syncsAs) syncsAs = *status->syncsAs;
  return fmt::format(
      "The daemon (PID {}) still syncs as {} on {} until it is restarted: run 'quorvel stop', "
      "then 'quorvel start'\n",
      pid, syncsAs.account, syncsAs.server);
}

}  // namespace

Result<> Login(const Args&) {
  ClientConfig config = QV_TRY(LoadConfig());
  const ClientConfig before = config;

  prompt(fmt::format("Server URL [{}]: ", config.ServerURL));
  const std::string server = QV_TRY_WRAP(readAnswer(), "failed to read server URL");
  if (!server.empty()) config.ServerURL = server;

  prompt("Email: ");
  const std::string email = QV_TRY_WRAP(readAnswer(), "failed to read email");
  if (email.empty()) return fail(Error("email is required"));

  // The sign-in requests carry no token.
  const std::shared_ptr<APIClient> api = NewAPIClient(config.ServerURL, "");

  printOut("Sending verification code...\n");
  QV_TRY_WRAP(api->SendCode(email), "failed to send code");

  printOut("Verification code sent to your email.\n");
  prompt("Enter verification code: ");
  const std::string code = QV_TRY_WRAP(readAnswer(), "failed to read verification code");
  if (code.empty()) return fail(Error("code is required"));

  const VerifyResponse verified = QV_TRY_WRAP(api->Verify(email, code), "verification failed");
  config.Token = verified.Token;
  config.Email = verified.User.Email;
  config.UserID = verified.User.ID;
  QV_TRY_WRAP(SaveConfig(config), "failed to save config");

  printOut(fmt::format("Logged in as {} ({})\nSync directory: {}\n", verified.User.Name,
                       verified.User.Email, config.SyncDir));
  if (const std::optional<pid_t> pid = isDaemonRunning()) printOut(daemonNote(*pid, before));
  // What the next start would refuse, said now.
  if (checkSyncDir(config)) {
    if (auto owned = checkSyncDirOwner(config); !owned) {
      printErr(fmt::format("Warning: {}\n", owned.error()));
    }
  }
  return {};
}

}  // namespace quorvel::cli
