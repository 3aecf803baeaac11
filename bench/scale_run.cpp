/*
 * Times daemons against one server process and prints a row for each sync. run() starts the server
 * first, since logging a device in and counting its requests both go through server_. syncRow
 * launches a device's daemon, waits for its cycle and leaves the end time and CPU time in the
 * Device; watchIdle carries on from those two, so it needs that daemon still running. Failures
 * travel up as a Result, while a sync that exceeds its limit is a printed row and a false.
 */
#include "bench/scale_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/measure.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  // Flushed each time so that a row shows as soon as it is measured, even when stdout is a pipe or
  // a file.
  std::fflush(stdout);
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  // Stays -1 when the file cannot be opened.
  double oneMinute = -1;
  in >> oneMinute;
  return oneMinute;
}

// Files below dir (the daemon's own directory ".quorvel" left out unless
// dir is inside it) and their bytes.
DatasetSize filesBelow(const std::string& dir) {
  DatasetSize found;
  std::error_code ec;
  // An error in the walk ends it, so a missing directory counts as zero files and a broken walk
  // gives the part seen so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && it->path().filename() == ".quorvel") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    ++found.files;
    found.bytes += static_cast<double>(it->file_size(ec));
  }
  return found;
}

double mib(double bytes) {
  return bytes / 1048576.0;
}

void printFloor(const std::string& what, double seconds) {
  say("    floor: {:<47} {:>8.2f}\n", what, seconds);
}

}  // namespace

ScaleRun::ScaleRun(ScaleOptions options) : options_(std::move(options)) {
  // Taken from options_, because the parameter has been moved from by now.
  clientOptions_.quorvelBin = options_.quorvelBin;
}

ScaleRun::~ScaleRun() = default;

bool ScaleRun::wants(const std::string& row) const {
  return options_.only.empty() || options_.only.contains(row);
}

Result<ScaleRun::Device> ScaleRun::newDevice(const std::string& name, const std::string& email) {
  Device d;
  d.client = std::make_unique<e2e::Client>(name, clientOptions_);
  QV_TRY(d.client->login(server_->url(), email, kBenchCode));
  return d;
}

Result<bool> ScaleRun::syncRow(Device& d, const std::string& label) {
  // What the set-up wrote (a tree copied in, a daemon's last state) is
  // flushed first: the server here shares the disk, and its first flush
  // would otherwise write the set-up's pages inside the measured sync.
  ::sync();
  // Marked before the launch, so that the daemon's very first requests count towards the row.
  const size_t mark = server_->mark();
  d.daemon = QV_TRY(DaemonRun::Launch(options_.quorvelBin, d.client->home()));
  const auto wall = QV_TRY(d.daemon->waitForCycle(options_.phaseLimit));
  // Time and CPU are taken right after the wait, ahead of the slower look at the state directory,
  // as watchIdle measures from this point.
  d.endAt = Clock::now();
  d.endCpu = QV_TRY(d.daemon->cpuSeconds());
  const double peak = QV_TRY(d.daemon->peakMiB());
  const ServerLoad load = server_->loadSince(mark);
  const DatasetSize state = filesBelow(d.client->syncDir() + "/.quorvel");
  // No wall time means the limit passed first; with a limit of 1200 s the column then reads
  // ">1200", and the other figures are those at that moment.
  const std::string wallText =
      wall ? fmt::format("{:.2f}", *wall) : fmt::format(">{}", options_.phaseLimit.count());
  say("{:<58} {:>8} {:>8} {:>7.2f} {:>8.1f} {:>9.1f} {:>5.2f}\n", label, wallText, load.requests,
      d.endCpu, peak, mib(state.bytes), loadAverage());
  if (!wall) {
    say("    not finished: no \"sync cycle complete\" within {} s; the rows that need it "
        "are left out\n",
        options_.phaseLimit.count());
    return false;
  }
  say("    server: {:.2f} s in requests; most: {}\n", load.serverSeconds, load.busiest);
  return true;
}

// Samples the daemon's CPU time every half second until both answers are known, the use over the
// first 10 s and the start of the first quiet window, or until the watch is over.
Result<> ScaleRun::watchIdle(Device& d) {
  struct Sample {
    double t, cpu;
  };
  const size_t mark = server_->mark();
  std::vector<Sample> samples{{0, d.endCpu}};
  const double watch = static_cast<double>(options_.idleWatch.count());
  double first10 = -1;
  long first10Requests = -1;
  double idleFrom = -1;
  size_t open = 0;  // the first window start not judged yet
  while (samples.back().t < watch && (idleFrom < 0 || first10 < 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double t = std::chrono::duration<double>(Clock::now() - d.endAt).count();
    samples.push_back({t, QV_TRY(d.daemon->cpuSeconds())});
    if (first10 < 0 && t >= 10) {
      // Divided by the time really elapsed, as the sample rarely falls on 10 s exactly: 0.51 s of
      // CPU by 10.2 s gives 5%.
      first10 = (samples.back().cpu - samples.front().cpu) / t;
      first10Requests = static_cast<long>(server_->mark() - mark);
    }
    // Each window start is judged by the first sample 10 s or more later.
    for (; open < samples.size() && samples[open].t + 10 <= t && idleFrom < 0; ++open) {
      const double span = t - samples[open].t;
      // With 1.00 s of CPU at 3 s and 1.05 s at 13 s, 0.05 is below 0.01 * 10 = 0.10, so the
      // daemon counts as idle from 3 s.
      if (samples.back().cpu - samples[open].cpu < 0.01 * span) idleFrom = samples[open].t;
    }
  }
  const std::string first10Text =
      first10 < 0 ? std::string("not watched 10 s")
                  : fmt::format("{:.1f}% of a core over the first 10 s ({} requests)",
                                first10 * 100, first10Requests);
  if (idleFrom >= 0) {
    say("    after the cycle: {}; below 1% of a core over 10 s from +{:.1f} s\n", first10Text,
        idleFrom);
  } else {
    const Sample& last = samples.back();
    // Searches backwards for the latest sample at least 10 s older than the last one; a shorter
    // watch falls back to the first sample.
    const auto before = std::find_if(samples.rbegin(), samples.rend(),
                                     [&](const Sample& s) { return s.t <= last.t - 10; });
    const Sample& from = before == samples.rend() ? samples.front() : *before;
    say("    after the cycle: {}; not below 1% of a core within {:.0f} s (last 10 s: {:.1f}%, "
        "{:.1f} s CPU since the cycle)\n",
        first10Text, last.t, (last.cpu - from.cpu) / (last.t - from.t) * 100,
        last.cpu - samples.front().cpu);
  }
  return {};
}

void ScaleRun::stopDaemon(Device& d) {
  // Makes a second call harmless, so finish can run after the rows have stopped a daemon
  // themselves.
  if (!d.daemon) return;
  if (auto stopped = d.daemon->stop(std::chrono::seconds(120)); !stopped) {
    say("    {}: {}; killed\n", d.client->name(), stopped.error().message());
  }
  d.daemon.reset();
}

// Takes the rows' result as a value, so both daemons are stopped after a failure too, and the
// failure still reaches the caller.
Result<> ScaleRun::finish(Result<> rows, Device& a, Device& b) {
  for (Device* d : {&a, &b}) {
    stopDaemon(*d);
    const std::string from = d->client->home() + "/.quorvel/logs";
    std::error_code ec;
    if (!options_.keep || !fs::exists(from, ec)) continue;
    const std::string logs = fmt::format("{}/logs/{}", options_.workDir, d->client->name());
    fs::create_directories(logs, ec);
    fs::copy(from, logs, fs::copy_options::recursive, ec);
    // A failed copy of the logs is only reported; it does not change the result of the rows.
    if (ec) say("    {}: logs not kept: {}\n", d->client->name(), ec.message());
  }
  return rows;
}

Result<ScaleRun::Floors> ScaleRun::measureFloors(const std::string& source,
                                                 const std::string& target) {
  Floors f;
  // The copy comes first because the two commands below read target. It must not exist yet, or cp
  // -r would put the tree inside it.
  f.cp = timeCommand(fmt::format("cp -r '{}' '{}'", source, target));
  f.openssl = timeCommand(fmt::format(
      "find '{}' -type f -not -path '*/.quorvel/*' -print0 | xargs -0 openssl dgst -sha256 "
      ">/dev/null",
      target));
  f.stat = timeCommand(fmt::format("find '{}' -type f -printf '%s %T@\\n' >/dev/null", target));
  return f;
}

void ScaleRun::printFloors(const Floors& f, bool withCopy) const {
  if (withCopy) printFloor("cp -r of the tree", f.cp);
  printFloor("openssl dgst -sha256 over the tree", f.openssl);
  if (!withCopy) printFloor("find, a stat of every file", f.stat);
}

Result<> ScaleRun::checkTree(const std::string& dir, const DatasetSize& expected) const {
  const DatasetSize found = filesBelow(dir);
  // Compares the count and the total size, not the contents. Exact comparison of the doubles works
  // because sums of whole bytes are exact up to 2^53.
  if (found.files != expected.files || found.bytes != expected.bytes) {
    return fail(errorf("{} holds {} files of {} bytes, not {} of {}", dir, found.files, found.bytes,
                       expected.files, expected.bytes));
  }
  return {};
}

Result<> ScaleRun::run() {
  server_ = QV_TRY(ServerProcess::Start(options_.devserverBin, options_.workDir + "/server"));
  say("server {} (separate process, pid {}); work directory {}\n", server_->url(), server_->pid(),
      options_.workDir);
  const bool smallRows =
      wants("upload") || wants("download") || wants("idle") || wants("restart") || wants("latency");
  if (options_.files > 0 && smallRows) QV_TRY(smallSet());
  // Not wants("large"), which is true for an empty selection and would run the large set by
  // default.
  if (options_.large || options_.only.contains("large")) QV_TRY(largeSet());
  server_.reset();
  return {};
}

}  // namespace quorvel::bench
