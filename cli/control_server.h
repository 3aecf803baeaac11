// The daemon's side of the control socket (cli/control_socket.h): answers
// the commands of its user about the running engine.
//
// Requests, one JSON line each:
//   {"op":"status"}               -> {"ok":true,"pid":n,"status":{...}}
//                                    (cli/daemon_status.h)
//   {"op":"pause"} / {"op":"resume"} -> {"ok":true,"paused":true|false}
//   {"op":"why","path":"/a.txt"}  -> {"ok":true,"report":{...}} (cli/why.h)
// Anything else (not JSON, no "op", an unknown op, a line over the limit, a
// connection of another user) gets {"ok":false,"error":"..."} and a WARN
// record "control request refused"; the connection is then closed.
//
// One thread serves one connection at a time; a connection gets 5 s to send
// its request. Between connections, and at least once a second, the thread
// samples the engine's transfer progress for the speed it reports.
//
// start and stop are for the owner's thread; stop returns promptly (at the
// latest once an explanation being worked out is done), and the engine must
// outlive the serving, so stop before the engine goes. The destructor stops.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "cli/daemon_status.h"
#include "cli/transfer_rate.h"
#include "synccore/engine/engine.h"

namespace quorvel::cli {

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on path (a stale socket there is replaced) and serves engine,
  // which syncs as syncsAs, on a thread of its own.
  Result<> start(SyncEngine& engine, const std::string& path,
                 std::optional<DaemonAccount> syncsAs = std::nullopt);
  // Stops serving and removes the socket file. Does nothing when not serving.
  void stop();

 private:
  // The answer line (without its line break) to one request line.
  std::string answer(std::string_view request);
  void serve();
  void handle(UniqueFd conn);
  void sampleRate();

  SyncEngine* engine_ = nullptr;
  std::string path_;
  std::optional<DaemonAccount> syncsAs_;  // nothing: not told
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd; readable once stop is asked for
  std::thread thread_;
  TransferRate rate_;  // the serving thread's alone
};

}  // namespace quorvel::cli
