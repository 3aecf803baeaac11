// The rows of the scale benchmark (bench/scale_bench.cpp): the real quorvel
// daemons, each with a HOME of its own, against a quorvel-devserver process
// on loopback, on data sets written from fixed seeds, each row printed with
// the floors measured in the same run on the same files.
//
// Rows of the small-files set (--files N, 100 files to a directory):
//   upload    first sync of device A, which holds the tree, into an empty
//             account; A stops after it
//   download  first sync of device B, empty, from that account (A stopped)
//   idle      the daemon's CPU after each sync row: over the 10 s after the
//             cycle's end, and from when it stays below 1% of a core
//   restart   A started again with nothing changed (B running)
//   latency   edits of one file on A until B holds them: with both idle, and
//             during the minute after 10,000 more files are copied into A
// Rows of the large-files set (--large): 100 files of 10 MiB up from one
// device and down to another, in an account of their own.
//
// Each sync row shows wall time from `quorvel start -f` to the log record
// "sync cycle complete", the requests the server logged meanwhile, the
// daemon's CPU time and peak memory (VmHWM) at that moment, the size of its
// state directory and the 1-minute load average. Floors: `cp -r` of the
// tree (which is how A's tree is put in place), `openssl dgst -sha256` over
// it and a `find` that stats every file.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "bench/daemon_run.h"
#include "bench/datasets.h"
#include "bench/server_process.h"
#include "e2e/cluster.h"

namespace quorvel::bench {

struct ScaleOptions {
  long files = 10000;                     // small files; 0 leaves the set out
  bool large = false;                     // the 100 files of 10 MiB too
  std::set<std::string> only;             // rows to run (with the rows they need); empty: all
  std::string quorvelBin;                 // the client under test
  std::string devserverBin;               // the reference server
  std::string workDir;                    // data sets, server data, the devices' HOMEs
  int edits = 20;                         // edits per latency measurement
  long importFiles = 10000;               // files copied in for the latency under load
  std::chrono::seconds importWindow{60};  // how long edits go on after that copy
  std::chrono::seconds idleWatch{120};    // longest watch of a daemon after its cycle
  std::chrono::seconds phaseLimit{1200};  // longest wait for one sync
  // Keep the work directory, with each device's log directory copied to
  // logs/<device>/ before its HOME goes.
  bool keep = false;
};

class ScaleRun {
 public:
  explicit ScaleRun(ScaleOptions options);
  ~ScaleRun();

  // Starts the server and runs the chosen rows, printing as it goes.
  Result<> run();

 private:
  // One device: a HOME with a logged-in configuration, and its daemon when
  // one runs.
  struct Device {
    std::unique_ptr<e2e::Client> client;
    std::unique_ptr<DaemonRun> daemon;
    // When the daemon's last measured cycle ended, and its CPU time then.
    std::chrono::steady_clock::time_point endAt;
    double endCpu = 0;
  };

  struct Floors {
    double cp = -1, openssl = -1, stat = -1;
  };

  bool wants(const std::string& row) const;
  Result<Device> newDevice(const std::string& name, const std::string& email);
  // Launches the device's daemon and measures until its cycle ends; false
  // when it did not end within the phase limit (printed as such).
  Result<bool> syncRow(Device& d, const std::string& label);
  Result<> watchIdle(Device& d);
  Result<Floors> measureFloors(const std::string& source, const std::string& target);
  void printFloors(const Floors& f, bool withCopy) const;
  Result<> checkTree(const std::string& dir, const DatasetSize& expected) const;

  // Stops the daemon; one that does not end is reported and killed.
  void stopDaemon(Device& d);
  // Stops both daemons, keeps their logs when asked to, and passes rows on.
  Result<> finish(Result<> rows, Device& a, Device& b);

  Result<> smallSet();
  Result<> smallRows(Device& a, Device& b, const std::string& source, const DatasetSize& size);
  Result<> latency(Device& a, Device& b);
  Result<> largeSet();
  Result<> largeRows(Device& a, Device& b, const std::string& source, const DatasetSize& size);

  ScaleOptions options_;
  e2e::ClusterOptions clientOptions_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace quorvel::bench
