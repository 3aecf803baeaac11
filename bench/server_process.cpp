/*
 * Runs the server as a child process and derives request figures from its standard output. Start()
 * reads the URL from that output, which is afterwards the only record of requests: requestLines()
 * filters it, mark() is the length of the result, and loadSince() skips that many lines and sums
 * up the rest. Marks therefore hold only while parseRequestLine() judges a line the same way each
 * time.
 */
#include "bench/server_process.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace quorvel::bench {

namespace {

struct RequestLine {
  std::string route;  // "METHOD /path" with IDs and hashes replaced by ":id"
  double seconds = 0;
};

// A request line "peer METHOD /path status 1.2ms", or nullopt for the
// server's other output.
std::optional<RequestLine> parseRequestLine(const std::string& line) {
  std::istringstream in(line);
  std::string peer, method, path, status, time, extra;
  // Exactly five words are accepted; a sixth makes the line other output.
  if (!(in >> peer >> method >> path >> status >> time) || in >> extra) return std::nullopt;
  if (!time.ends_with("ms") || !std::all_of(method.begin(), method.end(), ::isupper)) {
    return std::nullopt;
  }
  // strtod stops at the unit, so "1.2ms" gives 1.2 and then 0.0012 s.
  RequestLine r{method + " ", std::strtod(time.c_str(), nullptr) / 1000.0};
  std::istringstream parts(path.substr(0, path.find('?')));
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    // A UUID (36 characters) or a SHA-256 in lowercase hex (64) matches, while a short word such
    // as "cafe" stays in the route. Without this, requests for different objects would not add up
    // under one route.
    const bool id =
        part.size() >= 32 && part.find_first_not_of("0123456789abcdef-") == std::string::npos;
    r.route += '/';
    r.route += id ? std::string_view(":id") : std::string_view(part);
  }
  return r;
}

}  // namespace

ServerLoad summariseRequests(const std::vector<std::string>& lines) {
  ServerLoad load;
  // Replaces the -1 for "not counted": an empty list is a real count of zero.
  load.requests = 0;
  std::map<std::string, std::pair<int, double>> byRoute;
  for (const std::string& line : lines) {
    const auto r = parseRequestLine(line);
    if (!r) continue;
    ++load.requests;
    load.serverSeconds += r->seconds;
    auto& [count, total] = byRoute[r->route];
    ++count;
    total += r->seconds;
  }
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [route, ct] : byRoute) {
    ranked.emplace_back(ct.second, fmt::format("{} x{} {:.2f}s", route, ct.first, ct.second));
  }
  // Sorting through reverse iterators puts the largest time first, as the time leads each pair.
  std::sort(ranked.rbegin(), ranked.rend());
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) {
    load.busiest += (i ? "; " : "") + ranked[i].second;
  }
  return load;
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& binary,
                                                            const std::string& dataDir) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  // Port 0 lets the system pick a free one, so the address is known only from the server's output.
  s->process_ = std::make_unique<testutil::Process>(std::vector<std::string>{
      binary, "--listen", "127.0.0.1:0", "--data", dataDir, "--code", kBenchCode});
  static constexpr std::string_view kListening = "listening on ";
  if (!s->process_->waitForOutput(std::string(kListening), std::chrono::seconds(30))) {
    return fail(errorf("{} did not start: {}{}", binary, s->process_->out(), s->process_->err()));
  }
  const std::string out = s->process_->out();
  const size_t at = out.find(kListening) + kListening.size();
  s->url_ = out.substr(at, out.find('\n', at) - at);
  return s;
}

ServerProcess::~ServerProcess() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(30));
}

std::vector<std::string> ServerProcess::requestLines() const {
  std::vector<std::string> out;
  std::istringstream text(process_->out());
  for (std::string line; std::getline(text, line);) {
    if (parseRequestLine(line)) out.push_back(std::move(line));
  }
  return out;
}

ServerLoad ServerProcess::loadSince(size_t mark) const {
  // The server prints a request's line after its answer: give the last ones
  // a moment to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<std::string> all = requestLines();
  // No request since the mark; going on would put the start iterator past the end if mark were
  // larger than the list.
  if (mark >= all.size()) return summariseRequests({});
  return summariseRequests(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()));
}

}  // namespace quorvel::bench
