// The reference server as a separate process for the benchmarks:
// quorvel-devserver on 127.0.0.1 with a free port, its data in a directory of
// the caller's and the sign-in code fixed to kBenchCode. It logs one line per
// request on its standard output ("peer METHOD path status 1.2ms"), which is
// how a benchmark counts the requests of one step: take a mark before the
// step, then loadSince(mark).
//
// Not thread-safe; one benchmark thread drives it. The destructor stops the
// server with SIGTERM and waits for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/process.h"

namespace quorvel::bench {

inline constexpr const char* kBenchCode = "123456";

// What the server saw of a step.
struct ServerLoad {
  long requests = -1;        // requests it logged; -1 when not counted
  double serverSeconds = 0;  // time it spent on them, as it logged it
  std::string busiest;       // the three routes that took most of that time
};

// Sums up request lines: their number, the server's time and the routes
// (IDs and hashes in paths replaced by ":id") that took most of it.
ServerLoad summariseRequests(const std::vector<std::string>& lines);

class ServerProcess {
 public:
  // Starts binary on dataDir and waits until it listens.
  static Result<std::unique_ptr<ServerProcess>> Start(const std::string& binary,
                                                      const std::string& dataDir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return process_->pid(); }

  // The request lines logged so far (other output left out).
  std::vector<std::string> requestLines() const;
  // A mark for loadSince(): the number of request lines so far.
  size_t mark() const { return requestLines().size(); }
  // The requests logged after mark.
  ServerLoad loadSince(size_t mark) const;

 private:
  ServerProcess() = default;

  std::unique_ptr<testutil::Process> process_;
  std::string url_;
};

}  // namespace quorvel::bench
