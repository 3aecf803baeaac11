// A reference server and N clients, for end-to-end tests and benchmarks.
//
// The server runs in this process (devserver/server.h) on 127.0.0.1 with a
// port of its own and its data in a temporary directory; it can be stopped
// and started again on the same port and data. Each client is the real
// quorvel binary with a HOME of its own: logged in through `quorvel login`,
// started with `quorvel start` (a detached daemon), stopped with `quorvel
// stop` or a signal to the daemon's pid.
//
// settle() waits, by polling, until the clients whose daemon should run
// agree with the server and nothing has changed for a short while; it
// returns the settled observation or, after a generous time-out, an error
// that shows where they still differ. The checker (checker.h) judges an
// observation.
//
// Thread-safety: a Cluster and its Clients are driven from one thread (the
// test's); only Client's read-only accessors may be called from others.
// Operations return errors with the daemon's log tail where it helps. The
// destructor kills every daemon it started (SIGKILL) and removes the
// temporary directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devserver/server.h"
#include "e2e/tree.h"
#include "testutil/tempdir.h"

namespace quorvel::e2e {

using namespace std::chrono_literals;

// Short readable name for a hash when nothing better is known.
std::string shortHash(const std::string& hash);

struct ClusterOptions {
  int clients = 2;
  std::string email = "e2e@example.com";
  // Extra environment for the clients' commands and daemons
  // ("QUORVEL_LOG_LEVEL=debug").
  std::vector<std::string> env;
  // How long everything must stay unchanged to count as settled: beyond the
  // daemons' quiet period plus a debounce tick, so that a change that is
  // still pending shows up before settle() gives its verdict.
  std::chrono::milliseconds settleQuiet{1200};
  // How long settle() and start() wait before they fail. Generous: the
  // sanitizer builds run the daemons several times slower.
  std::chrono::milliseconds timeout{120s};
  std::string quorvelBin;  // empty: the binary of this build
};

class Client {
 public:
  Client(std::string name, const ClusterOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_.path(); }
  std::string syncDir() const;
  // The local path of a sync path ("/a/b.txt").
  std::string local(const std::string& syncPath) const;
  std::string logFile() const;
  // The daemon's log (the current file), and its last lines.
  std::string log() const;
  std::string logTail(size_t lines = 40) const;
  // Counts occurrences of text in the log.
  size_t logCount(const std::string& text) const;

  // `quorvel login` with the server URL, e-mail and code typed on its
  // standard input.
  Result<> login(const std::string& serverURL, const std::string& email, const std::string& code);
  // `quorvel start`; with waitForFirstCycle, returns once the daemon has
  // finished its first sync cycle (or logged that it failed).
  Result<> start(bool waitForFirstCycle = true);
  // `quorvel stop`, then waits until the daemon has ended.
  Result<> stop();
  // Sends sig to the daemon and waits until it has ended. SIGKILL leaves the
  // PID file behind, as a crash would.
  Result<> kill(int sig);
  // Runs `quorvel <args>` as this client's user ("status", "--json"); its
  // standard output, or an error with both outputs when it exits non-zero.
  Result<std::string> command(const std::vector<std::string>& args) const;

  // The daemon's pid while this client's daemon should be running.
  std::optional<pid_t> pid() const { return pid_; }
  // Whether the test wants the daemon running (started and not stopped).
  bool shouldRun() const { return pid_.has_value(); }
  // Whether the daemon process is alive.
  bool alive() const;
  // The daemon's CPU time so far (user + system), from /proc.
  Result<std::chrono::microseconds> cpuTime() const;

  const std::string& token() const { return token_; }

  // For observe(): the sync directory as the checker sees it.
  LocalSnapshot scan() { return scanner_.scan(syncDir()); }

 private:
  Result<> waitGone(pid_t pid);

  std::string name_;
  const ClusterOptions& options_;
  testutil::TempDir home_;
  std::optional<pid_t> pid_;
  std::string token_;
  LocalScanner scanner_;
};

// What every side holds at one moment.
struct ClientView {
  std::string name;
  bool shouldRun = false;
  bool alive = false;
  LocalSnapshot local;
  Tree synced;             // the state file's synced tree
  std::string stateError;  // why the state file could not be read
};

struct Observation {
  Tree server;
  std::string serverError;
  std::vector<ClientView> clients;

  bool operator==(const Observation&) const;
};

class Cluster {
 public:
  // Starts the server and logs every client in; no daemon runs yet.
  static Result<std::unique_ptr<Cluster>> Create(const ClusterOptions& options = {});
  ~Cluster();

  devserver::Server& server() { return *server_; }
  devserver::Faults& faults() { return server_->faults(); }
  std::string url() const { return url_; }
  const ClusterOptions& options() const { return options_; }

  size_t size() const { return clients_.size(); }
  Client& client(size_t i) { return *clients_.at(i); }
  Client& operator[](size_t i) { return client(i); }

  // Starts every client's daemon, one after another, each after the first
  // cycle of the one before.
  Result<> startAll();
  // Logs c in again as email on this server, with the code the server
  // takes from everyone; c's daemon should not run.
  Result<> logIn(Client& c, const std::string& email);

  // Stops the server (connections drop, requests fail) and starts it again
  // on the same port with the same data.
  void stopServer();
  Result<> startServer();
  bool serverRunning() const { return server_ != nullptr; }

  // The requests the server recorded (Faults::recordRequests) that came
  // from client c, told apart from the account's other devices by its token.
  std::vector<devserver::RecordedRequest> requestsFrom(const Client& c);

  // Polls condition until it holds; an error naming what after the time-out.
  Result<> waitUntil(const std::function<bool()>& condition, const std::string& what) const;

  Observation observe();
  // Waits until every client that should run is alive, holds exactly the
  // server's files, has them all in its synced tree, has no stray temporary
  // files, and nothing (no file, no directory) has changed for settleQuiet.
  // The error shows what still differs.
  // name() shows a hash in that error.
  Result<Observation> settle(
      const std::function<std::string(const std::string&)>& name = shortHash);
  // Whether an observation shows every running client converged; the
  // problems when not.
  std::vector<std::string> convergenceProblems(
      const Observation& o, const std::function<std::string(const std::string&)>& name) const;

 private:
  explicit Cluster(const ClusterOptions& options);

  ClusterOptions options_;
  testutil::TempDir data_;
  uint16_t port_ = 0;
  std::string url_;
  std::unique_ptr<devserver::Server> server_;
  std::string token_;  // for the checker's own listing
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace quorvel::e2e
