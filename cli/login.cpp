// quorvel login: signs the user in with an e-mail verification code and
// stores the server address, token and account in the configuration file.
// Nothing is written before the final save, so a failed login leaves the
// configuration (and a newly typed server address) as it was. An address
// without http:// or https:// is refused at its prompt, which then offers
// the address meant; an address that leads to no sync server (a 404, or TLS
// asked of a port without it) is said to be one. A server whose certificate
// is not trusted is shown (subject, issuer, SHA-256 fingerprint) and login
// asks for the file of the authority that issued it, which must make the
// certificate trusted before it is saved as ca_file. A running
// daemon goes on with the login it was started with; login says so, and
// warns when the sync directory belongs to another account, which the next
// start would refuse.
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/output.h"
#include "synccore/remote/api.h"
#include "synccore/remote/http.h"
#include "synccore/remote/trust.h"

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

// Prints a prompt that stays on the line of the answer and reads the answer.
// When there is none, the prompt's line is ended, so that the error is not
// printed after it.
Result<std::string> ask(std::string_view prompt) {
  printOut(prompt);
  auto answer = readAnswer();
  if (!answer) printOut("\n");
  return answer;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The host and port of address, after its scheme and before its path.
std::string_view authorityOf(std::string_view address) {
  if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  return address.substr(0, address.find_first_of("/?#"));
}

// What is wrong with a server address, to say at the prompt, with the
// address to offer instead (empty when there is none to offer).
struct AddressProblem {
  std::string text;
  std::string suggestion;
};

std::optional<AddressProblem> checkServerAddress(std::string_view address) {
  if (startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://")) {
    if (authorityOf(address).empty()) {
      return AddressProblem{fmt::format("\"{}\" names no server: type an address such as "
                                        "https://sync.example.com or http://127.0.0.1:8080",
                                        address),
                            ""};
    }
    return std::nullopt;
  }
  const size_t scheme = address.find("://");
  const std::string_view rest =
      scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  // A server on this machine is mostly reached without TLS.
  const std::string_view host = authorityOf(rest);
  const bool local =
      host.starts_with("localhost") || host.starts_with("127.") || host.starts_with("[::1]");
  const std::string suggestion = fmt::format("{}://{}", local ? "http" : "https", rest);
  return AddressProblem{
      fmt::format("The server address must begin with http:// or https://. Did you mean {}?",
                  suggestion),
      suggestion};
}

// Asks for the server address until one can be used: a typed address that
// is not one is refused with what is wrong, and the next prompt offers the
// address meant.
Result<std::string> askServer(std::string current) {
  for (;;) {
    const std::string answer =
        QV_TRY_WRAP(ask(fmt::format("Server URL [{}]: ", current)), "failed to read server URL");
    const std::string address = answer.empty() ? current : answer;
    const std::optional<AddressProblem> problem = checkServerAddress(address);
    if (!problem) return address;
    printErr(problem->text + "\n");
    if (!problem->suggestion.empty()) current = problem->suggestion;
  }
}

// Whether something at authority answers HTTP without TLS.
bool answersPlainHttp(std::string_view authority) {
  http::Client client(http::Options{
      .timeouts = {.total = std::chrono::seconds(5), .connect = std::chrono::seconds(5)}});
  return client.send({.url = fmt::format("http://{}/", authority)}).has_value();
}

// The send-code failure said as what it most often means: the address
// leads to no sync server. A 404 answer means the path holds none; a TLS
// handshake that fails where the port answers plain HTTP means the address
// asks for TLS from a server without it. Other failures stay as they are.
Error explainSendFailure(const std::string& address, Error failure) {
  const std::string base = address.substr(0, address.find_last_not_of('/') + 1);
  if (failure.is(Errc::refused) && failure.message().starts_with("API error (404)")) {
    return Error(fmt::format("there is no sync server at {}: it answers 404 Not Found to "
                             "{}/api/auth/send-code; check the server address",
                             base, base),
                 make_error_code(Errc::refused));
  }
  const std::string_view authority = authorityOf(address);
  if (!failure.message().starts_with("API error") && startsWithNoCase(address, "https://") &&
      answersPlainHttp(authority)) {
    return Error(
        fmt::format("there is no sync server with TLS at {}: the port answers without "
                    "TLS; did you mean http://{}?",
                    base, address.substr(8)));
  }
  return failure;
}

// Looks at the certificate of an https server. One that is not trusted is
// shown, and the user is asked for a CA file until one makes it trusted;
// that file's absolute path is returned. Otherwise caFile (the configured
// one) is returned: trusted, or failing for another reason than a missing
// authority (a wrong host name, no server), which the sign-in then reports.
Result<std::string> trustServer(const std::string& address, const std::string& caFile) {
  if (!startsWithNoCase(address, "https://")) return caFile;
  const http::Options probe{
      .timeouts = {.total = std::chrono::seconds(10), .connect = std::chrono::seconds(10)}};
  http::Options current = probe;
  current.caFile = caFile;
  const auto check = http::checkServerCertificate(address, current);
  if (!check || check->trusted || !check->seen || !check->lacksAuthority) {
    return caFile;
  }
  const std::string_view authority = authorityOf(address);
  printOut(
      fmt::format("The certificate of {} is not trusted ({}).\n"
                  "  Subject: {}\n  Issuer:  {}\n  SHA-256: {}\n",
                  authority, check->problem, check->subject, check->issuer, check->fingerprint));
  for (;;) {
    const std::string answer =
        QV_TRY_WRAP(ask("CA file (PEM) of the authority that issued it, to trust it "
                        "(empty to cancel): "),
                    "failed to read CA file");
    if (answer.empty()) {
      return fail(errorf("the certificate of {} is not trusted ({}); {}", authority, check->problem,
                         http::kUntrustedCertificateHint));
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(answer, ec);
    const std::string path = ec ? answer : absolute.lexically_normal().string();
    http::Options trusting = probe;
    trusting.caFile = path;
    const auto again = http::checkServerCertificate(address, trusting);
    if (again && again->trusted) {
      printOut(fmt::format("The certificate is trusted through {}\n", path));
      return path;
    }
    printErr(fmt::format("{} does not make the certificate trusted: {}\n", path,
                         again ? again->problem : again.error().message()));
  }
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

  config.ServerURL = QV_TRY(askServer(config.ServerURL));
  config.CaFile = QV_TRY(trustServer(config.ServerURL, config.CaFile));

  const std::string email = QV_TRY_WRAP(ask("Email: "), "failed to read email");
  if (email.empty()) return fail(Error("email is required"));

  // The sign-in requests carry no token.
  const std::shared_ptr<APIClient> api =
      NewAPIClient(config.ServerURL, "", {.caFile = config.CaFile});

  printOut("Sending verification code...\n");
  if (auto sent = api->SendCode(email); !sent) {
    return fail(
        Error::wrap("failed to send code", explainSendFailure(config.ServerURL, sent.error())));
  }

  printOut("Verification code sent to your email.\n");
  const std::string code =
      QV_TRY_WRAP(ask("Enter verification code: "), "failed to read verification code");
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
