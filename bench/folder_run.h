// The rows of the folder benchmark (bench/folder_bench.cpp): two real
// daemons, devices A and B of one account, each with a HOME of its own,
// against a quorvel-devserver process on loopback, on data written from
// fixed seeds into a scratch directory outside the sync directories. Every
// row gets a server, an account and two HOMEs of its own, removed after it.
//
//   import         a tree of small files copied into A's sync directory
//                  while A's daemon runs, directory by directory in steps
//                  with short pauses, as an unpacking archive would; until
//                  B holds exactly the tree
//   folder-rename  rename(2) on A of a synced folder of many files, until B
//                  holds the renamed tree and no longer the old one
//   file-rename    the same for one big file
//   beside         a big file written into A, a small one a moment later:
//                  until B holds the small one
//
// Requests are counted from the server's own log (one line per request).
// B talks to the server through a ByteRelay, so the bytes B downloaded are
// what the server sent B over the wire, headers and encoding included. The
// floors of each row (cp -r of the same data, openssl dgst -sha256 of it
// where hashing matters, the small file's way with nothing else going on)
// are measured in the same run. Every wait has a time-out; a row that does
// not converge says so, with what the daemons' logs say.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "bench/byte_relay.h"
#include "bench/daemon_run.h"
#include "bench/server_process.h"
#include "bench/tree_check.h"
#include "e2e/cluster.h"

namespace quorvel::bench {

struct FolderOptions {
  std::string quorvelBin;                    // the client under test
  std::string devserverBin;                  // the reference server
  std::string workDir;                       // scratch data, servers, HOMEs
  std::set<std::string> only;                // rows to run; empty: all
  int runs = 1;                              // times each row runs
  std::chrono::seconds timeout{120};         // longest wait for one convergence
  long importFiles = 30000;                  // small files of the import
  long importDirs = 1500;                    // directories they are spread over
  long importSteps = 1500;                   // steps the import takes
  std::chrono::milliseconds importPause{2};  // pause after each step
  long renameFiles = 5000;                   // files of the renamed folder
  long renameMiB = 500;                      // their total size
  long bigMiB = 500;                         // the renamed big file
  long besideMiB = 1536;                     // the big file of the "beside" row
  std::chrono::milliseconds besideGap{600};  // from its write to the small file's
  bool keep = false;                         // keep the work directory, with each row's daemon logs
};

class FolderRun {
 public:
  explicit FolderRun(FolderOptions options);
  ~FolderRun();

  // Runs the chosen rows options.runs times each, printing as it goes. An
  // error when the set-up fails (a server or daemon that does not start, a
  // first sync that never ends); a row that does not converge is a result.
  Result<> run();

 private:
  // The two devices of one row, on a server of their own.
  struct Pair {
    std::string dir;  // the row's own directory
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ByteRelay> relay;  // B's way to the server
    std::unique_ptr<e2e::Client> a, b;
    std::unique_ptr<DaemonRun> daemonA, daemonB;
  };

  // The moment of a poll and what the server and B's connection had seen by
  // then.
  struct Seen {
    std::chrono::steady_clock::time_point at;
    size_t requests = 0;    // request lines the server had logged
    uint64_t bytesToB = 0;  // bytes the relay had passed to B
  };

  bool wants(const std::string& row) const;
  Seen seen(const Pair& p) const;
  // A server, a relay and two logged-in devices, no daemon running yet.
  Result<std::unique_ptr<Pair>> newPair(const std::string& name);
  // Starts A's daemon, then B's once A's first cycle ended, and waits until
  // B holds want (an error when it does not within the time-out), then
  // until the server has been quiet for a moment.
  Result<> startDaemons(Pair& p, const ExpectedTree& want);
  // Waits until dir holds exactly want or the deadline passes; the moment
  // of the poll whose listing matched (and whose contents then did).
  Result<std::optional<Seen>> waitForTree(const Pair& p, const std::string& dir,
                                          const ExpectedTree& want,
                                          std::chrono::steady_clock::time_point deadline) const;
  // Waits until the server has logged no request for quiet (at most limit).
  void waitQuiet(const Pair& p, std::chrono::seconds quiet, std::chrono::seconds limit) const;
  // What the logs say when a row did not converge.
  void explain(const Pair& p) const;
  // Stops both daemons, keeps the logs when asked to, removes the row's
  // data; passes rows on.
  Result<> finish(std::unique_ptr<Pair> p, Result<> rows);

  Result<> importRow(int run);
  Result<> importRows(Pair& p);
  Result<> renameRow(int run, const std::string& what, const std::string& source,
                     const std::string& from, const std::string& to);
  Result<> renameRows(Pair& p, const std::string& source, const std::string& from,
                      const std::string& to);
  Result<> besideRow(int run);
  Result<> besideRows(Pair& p);

  FolderOptions options_;
  e2e::ClusterOptions clientOptions_;
  std::string data_;  // the scratch data sets, made once
};

// Prints and flushes at once: the rows take minutes, and their progress
// must show as it comes.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// Seconds from a to b.
inline double secondsBetween(std::chrono::steady_clock::time_point a,
                             std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double mib(double bytes) {
  return bytes / 1048576.0;
}

}  // namespace quorvel::bench
