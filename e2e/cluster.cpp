/*
 * Runs real quorvel daemons against one development server held by the test process, and compares
 * the files on both sides. Creating a cluster starts the server and logs every client in; the
 * daemons run only after startAll() or start(). A daemon is followed from outside, through its
 * process id, its log and the files it leaves, so waiting here means polling. settle() builds on
 * that: it repeats observe() until the picture stays the same for the quiet time and
 * convergenceProblems() finds nothing in it.
 */
#include "e2e/cluster.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fileutil.h"
#include "testutil/process.h"

namespace quorvel::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "123456";

using testutil::processGone;

// Each pass steps back over one newline, and the one ending the text uses up the first pass, hence
// n + 1 passes. For "a\nb\nc\n" and n = 2 the newlines at 5, 3 and 1 are found, and "b\nc\n" is
// returned. A text with fewer lines comes back whole.
std::string lastLines(const std::string& text, size_t n) {
  size_t pos = text.size();
  for (size_t i = 0; i <= n && pos > 0; ++i) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    if (i < n)
      pos = nl;
    else
      return text.substr(nl + 1);
  }
  return text.substr(pos);
}

}  // namespace

std::string shortHash(const std::string& hash) {
  return hash.empty() ? "(no hash)" : "sha:" + hash.substr(0, 10);
}

// ---- Client ---------------------------------------------------------------

Client::Client(std::string name, const ClusterOptions& options)
    : name_(std::move(name)), options_(options) {}

Client::~Client() {
  // A test may end with its daemon still up. SIGKILL ends it without an orderly shutdown, and
  // nothing waits for it here.
  if (pid_ && !processGone(*pid_)) ::kill(*pid_, SIGKILL);
}

std::string Client::syncDir() const {
  return home_ / "Quorvel";
}
std::string Client::local(const std::string& syncPath) const {
  return syncDir() + syncPath;
}
std::string Client::logFile() const {
  return home_ / ".quorvel/logs/quorvel.log";
}

std::string Client::log() const {
  // A log that cannot be read, as before the first start, counts as empty, so logCount() gives 0
  // for it.
  auto text = readFile(logFile());
  return text ? *text : "";
}

std::string Client::logTail(size_t lines) const {
  return lastLines(log(), lines);
}

size_t Client::logCount(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

namespace {

testutil::ProcessOptions commandOptions(const std::string& home,
                                        const std::vector<std::string>& extra) {
  auto env = testutil::isolatedEnv(home);
  env.insert(env.end(), extra.begin(), extra.end());
  return {.env = env, .cwd = home, .timeout = std::chrono::milliseconds(60000)};
}

std::string binary(const ClusterOptions& o) {
  return o.quorvelBin.empty() ? QUORVEL_BIN : o.quorvelBin;
}

}  // namespace

Result<> Client::login(const std::string& serverURL, const std::string& email,
                       const std::string& code) {
  auto opts = commandOptions(home(), options_.env);
  // The login command gets its three answers on standard input, one a line, in this order.
  opts.input = fmt::format("{}\n{}\n{}\n", serverURL, email, code);
  auto r = testutil::runProcess({binary(options_), "login"}, opts);
  if (r.exitCode != 0) return fail(errorf("{}: quorvel login: {}{}", name_, r.out, r.err));
  // The checker lists the server with the same account.
  auto config = readFile(home_ / ".quorvel/config.json");
  if (!config) return fail(wrapf(config.error(), "{}: read config", name_));
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the error below.
  const auto parsed = nlohmann::json::parse(*config, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("token") || !parsed.at("token").is_string()) {
    return fail(errorf("{}: no token in config after login", name_));
  }
  // Replaced at each login, so after a login as another account requestsFrom() matches the new
  // token only.
  token_ = parsed.at("token").get<std::string>();
  return {};
}

Result<> Client::start(bool waitForFirstCycle) {
  if (pid_ && alive()) return fail(errorf("{}: daemon already running", name_));
  // The log may still hold lines of earlier runs, so a cycle of this run shows only as a rise
  // above the count taken before the launch: with 3 cycles logged before, the wait ends at the
  // 4th. Counting after the launch could miss a fast first cycle.
  const size_t cyclesBefore = logCount("msg=\"sync cycle complete\"");
  const size_t failuresBefore = logCount("Initial sync error");
  auto opts = commandOptions(home(), options_.env);
  // Longer than the launcher waits for the daemon's word (60 s), so that a
  // slow start ends in its own message rather than in this time-out.
  opts.timeout = std::chrono::seconds(90);
  auto r = testutil::runProcess({binary(options_), "start"}, opts);
  static constexpr std::string_view kStarted = "Quorvel daemon started (PID ";
  const std::string& out = r.out;
  // At least one character must stand between the prefix and ")\n". From "Quorvel daemon started
  // (PID 4242)\n" stoi() then reads 4242 and stops at the parenthesis.
  if (r.exitCode != 0 || !out.starts_with(kStarted) || !out.ends_with(")\n") ||
      out.size() <= kStarted.size() + 2) {
    return fail(errorf("{}: quorvel start: {}{}", name_, r.out, r.err));
  }
  pid_ = std::stoi(out.substr(kStarted.size()));
  if (!waitForFirstCycle) return {};
  const auto deadline = Clock::now() + options_.timeout;
  while (Clock::now() < deadline) {
    // A failed initial sync ends the wait too: success here means that the first attempt is over,
    // not that the files are in sync.
    if (logCount("msg=\"sync cycle complete\"") > cyclesBefore ||
        logCount("Initial sync error") > failuresBefore) {
      return {};
    }
    if (!alive()) return fail(errorf("{}: daemon ended during start:\n{}", name_, logTail()));
    std::this_thread::sleep_for(20ms);
  }
  return fail(errorf("{}: no first sync cycle within {}s:\n{}", name_,
                     std::chrono::duration_cast<std::chrono::seconds>(options_.timeout).count(),
                     logTail()));
}

Result<> Client::waitGone(pid_t pid) {
  const auto deadline = Clock::now() + options_.timeout;
  while (!processGone(pid)) {
    if (Clock::now() > deadline) {
      return fail(errorf("{}: daemon {} still running:\n{}", name_, pid, logTail()));
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

Result<> Client::stop() {
  if (!pid_) return fail(errorf("{}: no daemon to stop", name_));
  const pid_t pid = *pid_;
  auto r = testutil::runProcess({binary(options_), "stop"}, commandOptions(home(), options_.env));
  // Forgotten before the result is looked at, so alive() is false from here on whatever the
  // command said; the copy in pid serves the check and the wait below.
  pid_.reset();
  // The whole text is compared, PID included, so a stop that reports another process is a failure.
  if (r.exitCode != 0 || r.out != fmt::format("Quorvel daemon stopped (PID {})\n", pid)) {
    return fail(errorf("{}: quorvel stop: {}{}", name_, r.out, r.err));
  }
  // Once this succeeds the process is gone, so a caller may change its state files before the next
  // start.
  return waitGone(pid);
}

Result<> Client::kill(int sig) {
  if (!pid_) return fail(errorf("{}: no daemon to signal", name_));
  const pid_t pid = *pid_;
  // The signal must be one that ends the daemon: waitGone() waits for the process to go, and one
  // that is merely paused would run into the time-out.
  pid_.reset();
  if (::kill(pid, sig) != 0)
    return fail(Error::fromErrno(fmt::format("{}: kill {}", name_, pid), errno));
  return waitGone(pid);
}

Result<std::string> Client::command(const std::vector<std::string>& args) const {
  // Runs beside the bookkeeping of start() and stop(): a daemon started through here is not
  // recorded in pid_, so alive() does not see it and the destructor does not kill it. The caller
  // has to stop it the same way.
  std::vector<std::string> argv{binary(options_)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::runProcess(argv, commandOptions(home(), options_.env));
  if (r.exitCode != 0) {
    return fail(errorf("{}: quorvel {} exited {}: {}{}", name_, fmt::join(args, " "), r.exitCode,
                       r.out, r.err));
  }
  return r.out;
}

bool Client::alive() const {
  return pid_ && !processGone(*pid_);
}

Result<std::chrono::microseconds> Client::cpuTime() const {
  if (!pid_) return fail(errorf("{}: no daemon", name_));
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // split only after the last ')'.
  auto stat = QV_TRY(readFile(fmt::format("/proc/{}/stat", *pid_)));
  // Fields after the command name: state is field 3; utime and stime are
  // fields 14 and 15, in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Multiplied before dividing, to keep fractions of a second: 7 ticks at 100 per second give
  // 70000 microseconds, where dividing first would give 0.
  return std::chrono::microseconds((utime + stime) * 1000000 / hz);
}

// ---- Cluster --------------------------------------------------------------

bool Observation::operator==(const Observation& o) const {
  // settle() takes inequality as a sign of movement. Directories and error texts count as well, so
  // a change in a directory alone restarts the quiet time although convergenceProblems() does not
  // compare directories.
  if (server != o.server || serverError != o.serverError || clients.size() != o.clients.size()) {
    return false;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const ClientView &a = clients[i], &b = o.clients[i];
    if (a.alive != b.alive || a.local.files != b.local.files || a.local.dirs != b.local.dirs ||
        a.local.strays != b.local.strays || a.synced != b.synced || a.stateError != b.stateError) {
      return false;
    }
  }
  return true;
}

Cluster::Cluster(const ClusterOptions& options) : options_(options) {}

Cluster::~Cluster() {
  clients_.clear();  // kills the daemons before their server goes
  server_.reset();
}

Result<std::unique_ptr<Cluster>> Cluster::Create(const ClusterOptions& options) {
  std::unique_ptr<Cluster> c(new Cluster(options));
  QV_TRY(c->startServer());
  // observe() lists the server with this token rather than with a client's.
  c->token_ = QV_TRY_WRAP(c->server_->issueToken(options.email), "issue token");
  for (int i = 0; i < options.clients; ++i) {
    const std::string name(1, static_cast<char>('A' + i));
    c->clients_.push_back(std::make_unique<Client>(name, c->options_));
    QV_TRY(c->clients_.back()->login(c->url_, options.email, kCode));
  }
  return c;
}

Result<> Cluster::startAll() {
  for (auto& c : clients_) QV_TRY(c->start());
  return {};
}

Result<> Cluster::logIn(Client& c, const std::string& email) {
  return c.login(url_, email, kCode);
}

void Cluster::stopServer() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

Result<> Cluster::startServer() {
  if (server_) return {};
  devserver::Options o;
  o.host = "127.0.0.1";
  // Holds the port of the first start once there was one, so a restarted server comes back at the
  // address the clients logged in with, and over the same data directory.
  o.port = port_;
  o.dataDir = data_.path();
  o.fixedCode = kCode;
  // Right after a stop the port may still be held for a moment.
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto started = devserver::Server::Start(o);
    if (started) {
      server_ = std::move(*started);
      break;
    }
    if (Clock::now() > deadline) return fail(wrapf(started.error(), "start server"));
    std::this_thread::sleep_for(50ms);
  }
  port_ = server_->port();
  url_ = server_->url();
  return {};
}

std::vector<devserver::RecordedRequest> Cluster::requestsFrom(const Client& c) {
  std::vector<devserver::RecordedRequest> out;
  if (!server_) return out;
  for (auto& r : server_->faults().recordedRequests()) {
    if (r.authorization == "Bearer " + c.token()) out.push_back(std::move(r));
  }
  return out;
}

Result<> Cluster::waitUntil(const std::function<bool()>& condition, const std::string& what) const {
  const auto deadline = Clock::now() + options_.timeout;
  // The condition is tested before the clock, so one that has come true is accepted even if the
  // deadline passed during the last sleep.
  while (!condition()) {
    if (Clock::now() > deadline) {
      std::string message = fmt::format("timed out waiting for: {}", what);
      for (const auto& c : clients_) {
        message += fmt::format("\n--- log of {} ---\n{}", c->name(), c->logTail(20));
      }
      return fail(Error(message));
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

Observation Cluster::observe() {
  // The server and the clients are read one after another while daemons may be working, so a
  // single observation can mix two moments; settle() therefore compares several. A failed read is
  // recorded in the observation instead of ending it, which lets a stopped server or an unreadable
  // state file show up as a convergence problem.
  Observation o;
  if (!server_) {
    o.serverError = "server stopped";
  } else if (auto tree = serverTree(url_, token_); tree) {
    o.server = std::move(*tree);
  } else {
    o.serverError = tree.error().message();
  }
  for (auto& c : clients_) {
    ClientView v;
    v.name = c->name();
    v.shouldRun = c->shouldRun();
    v.alive = c->alive();
    v.local = c->scan();
    if (auto synced = syncedTree(c->syncDir()); synced) {
      v.synced = std::move(*synced);
    } else {
      v.stateError = synced.error().message();
    }
    o.clients.push_back(std::move(v));
  }
  return o;
}

std::vector<std::string> Cluster::convergenceProblems(
    const Observation& o, const std::function<std::string(const std::string&)>& name) const {
  std::vector<std::string> problems;
  if (!o.serverError.empty()) problems.push_back("server listing failed: " + o.serverError);
  for (const ClientView& v : o.clients) {
    // A client whose daemon is meant to be down may lag behind, so it is not judged. For the
    // others the directory is compared with the server and then with the synced tree, which ties
    // all three together.
    if (!v.shouldRun) continue;
    if (!v.alive) problems.push_back(v.name + ": the daemon is not running");
    for (const auto& line : describeDifferences(v.local.files, v.name, o.server, "server", name)) {
      problems.push_back("sync dir differs from server: " + line);
    }
    if (!v.stateError.empty()) problems.push_back(v.name + ": state file: " + v.stateError);
    for (const auto& line :
         describeDifferences(v.local.files, v.name, v.synced, v.name + "-synced-tree", name)) {
      problems.push_back("synced tree differs from sync dir: " + line);
    }
    for (const auto& stray : v.local.strays) {
      problems.push_back(v.name + ": stray temporary file " + stray);
    }
  }
  return problems;
}

Result<Observation> Cluster::settle(const std::function<std::string(const std::string&)>& name) {
  const auto deadline = Clock::now() + options_.timeout;
  Observation last = observe();
  // The quiet time runs from the last change seen, not from the first good observation: with a
  // quiet time of 2 s, a change seen at 3 s allows an end at 5 s at the earliest.
  auto stableSince = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(100ms);
    Observation now = observe();
    if (!(now == last)) {
      last = std::move(now);
      stableSince = Clock::now();
      continue;
    }
    // Only whether there are problems matters here, so the short hashes do; the caller's names are
    // used for the report at the time-out. Quiet alone is not enough, since a daemon waiting to
    // retry also changes nothing.
    if (convergenceProblems(last, shortHash).empty() &&
        Clock::now() - stableSince >= options_.settleQuiet) {
      return last;
    }
    if (Clock::now() > deadline) {
      std::string message =
          fmt::format("not settled after {}s:",
                      std::chrono::duration_cast<std::chrono::seconds>(options_.timeout).count());
      for (const auto& p : convergenceProblems(last, name)) message += "\n  " + p;
      return fail(Error(message));
    }
  }
}

}  // namespace quorvel::e2e
