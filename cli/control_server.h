// The daemon's side of the control socket (cli/control_socket.h): answers
// the commands of its user about the running engine.
//
// Requests, one JSON line each:
//   {"op":"status"}               -> {"ok":true,"pid":n,"status":{...}}
//                                    (cli/daemon_status.h)
//   {"op":"pause"} / {"op":"resume"} -> {"ok":true,"paused":true|false}
//   {"op":"why","path":"/a.txt"}  -> {"ok":true,"report":{...}} (cli/why.h)
//   {"op":"excludes-changed"}     -> {"ok":true}: the engine reads this
//                                    device's excludes again
//   {"op":"sync"}                 -> {"ok":true,"synced":true}, or
//                                    {"ok":true,"synced":false,"error":"..."}:
//                                    answered once a full cycle begun after
//                                    the request has ended, with how it did
//   {"op":"plan"}                 -> {"ok":true,"lines":["upload  /a",...],
//                                    "summary":"Summary: ...","held_reason":"..."}:
//                                    what a full sync would do now, told as
//                                    `sync --dry-run` prints it (dry_run.h)
//   {"op":"config-changed"}       -> {"ok":true,"limits":{"upload","download"}}
//                                    after reading the configuration again
//                                    and taking its rate limits
//                                    (cli/transfer_limits.h)
// Anything else (not JSON, no "op", an unknown op, a line over the limit, a
// connection of another user) gets {"ok":false,"error":"..."} and a WARN
// record "control request refused"; the connection is then closed.
//
// Connections are served side by side, each on a thread of its own, so that
// a client that is slow to send its request, or sends none, holds up no
// other. Each gets kRequestTime from its acceptance to send its request and
// for its answer to go, and an answer that takes longer to work out (a
// sync) kRequestTime from when it is ready; a request that takes longer is
// answered "bad request: timed out". At most kMaxConnections are served at once: a connection
// beyond them takes the place of the one that has waited longest for its
// request, which is answered that it was closed to make room; when every
// one of them is being answered, the newcomer is refused. Either way the
// answer says so, and nothing waits in a queue. The accepting thread also
// samples the engine's transfer progress, at least once a second, for the
// speed it reports.
//
// start and stop are for the owner's thread; stop returns promptly (at the
// latest once the answers being worked out, an explanation's included, are
// done), and the engine must outlive the serving, so stop before the engine
// goes. The destructor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "cli/daemon_status.h"
#include "cli/transfer_limits.h"
#include "cli/transfer_rate.h"
#include "synccore/engine/engine.h"

namespace quorvel::cli {

// How long a connection may take to send its request, and its answer to go.
// A command sends its few bytes at once; a client slower than this holds a
// place that others may need.
inline constexpr std::chrono::seconds kRequestTime{5};
// How many connections are served at once. The daemon's own commands come a
// few at a time (a status in a shell prompt, a script, a tray poller); a
// client that runs away costs at most this many threads and descriptors,
// well below the descriptor limit the engine's files and sockets share.
inline constexpr size_t kMaxConnections = 64;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on path (a stale socket there is replaced) and serves engine,
  // which syncs as syncsAs, on threads of its own.
  Result<> start(SyncEngine& engine, const std::string& path,
                 std::optional<DaemonAccount> syncsAs = std::nullopt);
  // The rates the status tells of and config-changed sets; before start.
  // Without them config-changed is refused. limits must outlive the serving.
  void serveLimits(TransferLimits& limits) { limits_ = &limits; }
  // Stops serving, waits for the connections' threads and removes the
  // socket file. Does nothing when not serving.
  void stop();

 private:
  // One connection being served. Its thread owns the descriptor and keeps it
  // open while fd is set. Fields but `thread` are guarded by mu_; `thread`
  // is the accepting thread's (and stop's once that has ended).
  struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point accepted;
    bool answering = false;  // its request is in (or its reading ended)
    bool evicted = false;    // shut for reading to make room for a newer one
    bool done = false;       // its thread is about to end
    std::jthread thread;
  };
  using ConnectionList = std::list<Connection>;

  // The answer line (without its line break) to one request line.
  std::string answer(std::string_view request);
  void serve();
  // Serves conn on a thread of its own, making room for it first.
  void admit(UniqueFd conn);
  // Joins the threads of the connections that are done.
  void reap();
  void handle(ConnectionList::iterator self, UniqueFd conn);
  void sampleRate();

  SyncEngine* engine_ = nullptr;
  TransferLimits* limits_ = nullptr;
  std::string path_;
  std::optional<DaemonAccount> syncsAs_;  // nothing: not told
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd; readable once stop is asked for
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable connectionDone_;
  ConnectionList connections_;  // guarded by mu_ (see Connection)

  std::mutex rateMu_;
  TransferRate rate_;  // guarded by rateMu_
  // Pauses and resumes take effect one at a time, in the order they came.
  std::mutex pauseMu_;
  // Raised by stop: a sync being waited for is answered at once.
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::cli
