// quorvel-devserver: runs the reference sync server until SIGINT or SIGTERM.
//
//   quorvel-devserver [--listen HOST:PORT] [--data DIR] [--code CODE]
//                     [--test-hooks] [--tls-cert FILE --tls-key FILE]
#include <signal.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "devserver/server.h"
#include "devserver/util.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel-devserver [--listen HOST:PORT] [--data DIR] [--code CODE]\n"
    "                         [--test-hooks] [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --data DIR          keep data in DIR (default: a temporary directory removed on exit)\n"
    "  --code CODE         use CODE as every verification code\n"
    "  --test-hooks        serve the fault-injection routes under /api/_test/\n"
    "  --tls-cert FILE     serve HTTPS and WSS with this certificate chain (PEM)\n"
    "  --tls-key FILE      and this private key (PEM)";

// Returns the exit status for a bad command line, 2, so callers can write "return
// usageError(...)"; a server that fails to start exits with 1 instead.
int usageError(std::string_view message) {
  fmt::print(stderr, "quorvel-devserver: {}\n{}\n", message, kUsage);
  return 2;
}

// Splits at the last colon, so the colons inside an IPv6 host stay with the host: "[::1]:8080"
// gives host "::1" and port 8080. The options are written only after both halves have passed, so a
// false return leaves them as they were.
bool parseListen(std::string_view text, quorvel::devserver::Options& o) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check; "70000" gets through here and is refused there.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  o.host = std::string(host);
  o.port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::devserver::Options options;
  options.port = 8080;
  options.logRequests = true;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Moves i onto the value it returns, so the loop's own ++i then lands on the next option. The
    // following argument is taken whatever it looks like, even another option. On null the usage
    // error has already been printed, and the caller just returns 2.
    auto value = [&](std::string_view name) -> const std::string_view* {
      if (i + 1 >= args.size()) {
        usageError(fmt::format("{} needs a value", name));
        return nullptr;
      }
      return &args[++i];
    };
    if (a == "--help" || a == "-h") {
      fmt::print("{}\n", kUsage);
      return 0;
    } else if (a == "--test-hooks") {
      options.testHooks = true;
    } else if (a == "--listen" || a == "--data" || a == "--code" || a == "--tls-cert" ||
               a == "--tls-key") {
      const std::string_view* v = value(a);
      if (!v) return 2;
      if (a == "--listen" && !parseListen(*v, options)) {
        return usageError(fmt::format("bad --listen address \"{}\"", *v));
      }
      if (a == "--data") options.dataDir = std::string(*v);
      if (a == "--code") options.fixedCode = std::string(*v);
      if (a == "--tls-cert") options.tlsCertFile = std::string(*v);
      if (a == "--tls-key") options.tlsKeyFile = std::string(*v);
    } else {
      return usageError(fmt::format("unknown argument \"{}\"", a));
    }
  }
  // True when exactly one of the two is empty. An option given with an empty value counts as not
  // given.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return usageError("--tls-cert and --tls-key go together");
  }

  // Every thread the server starts inherits this mask, so the signals reach
  // only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must stay ahead of Server::Start. sigwait also needs the signals blocked in this thread:
  // otherwise their default action would end the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection that the peer has closed could kill the whole process;
  // ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  auto server = quorvel::devserver::Server::Start(options);
  if (!server) {
    fmt::print(stderr, "quorvel-devserver: {}\n", server.error().message());
    return 1;
  }
  quorvel::devserver::printLine(fmt::format("listening on {}", (*server)->url()));

  int sig = 0;
  sigwait(&stopSignals, &sig);
  quorvel::devserver::printLine(fmt::format("stopping on signal {}", sig));
  (*server)->stop();
  server->reset();
  return 0;
}
