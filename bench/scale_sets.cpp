// The data sets of the scale benchmark and the order of their rows (the
// measurements themselves: scale_run.cpp).
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/edit_latency.h"
#include "bench/measure.h"
#include "bench/scale_run.h"

namespace quorvel::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Files below dir whose names end in ".bin" (a data set's own files, not a
// download in progress).
long binFilesBelow(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  // A directory that does not exist yet gives 0 instead of an exception; latency() relies on that
  // while B has not created its import directory.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".bin" && it->is_regular_file(ec)) ++n;
  }
  return n;
}

// The widths repeat those of the row format in syncRow(); change both together.
void printHeader() {
  say("{:<58} {:>8} {:>8} {:>7} {:>8} {:>9} {:>5}\n", "", "wall s", "requests", "cpu s", "peak MiB",
      "state MiB", "load");
}

// Content of edit i: its number and a length that changes from edit to edit.
std::string editContent(const std::string& what, int i) {
  // Lengths repeat every seven edits (0 to 600 filler bytes), but the number in the first line
  // still sets edit 7 apart from edit 0, and the caller's word sets the two series apart.
  return fmt::format("{} edit {}\n{}\n", what, i,
                     std::string(static_cast<size_t>(i % 7) * 100, 'x'));
}

}  // namespace

Result<> ScaleRun::smallSet() {
  const std::string source = options_.workDir + "/small-src";
  const auto written = Clock::now();
  const DatasetSize size = QV_TRY(makeSmallFilesTree(source, options_.files));
  // The directory count rounds up: 250 files give 349 / 100 = 3.
  say("\n{} files of 1-8 KiB in {} directories, {:.1f} MiB (seed 42), written in {:.1f} s\n",
      size.files, (size.files + 99) / 100, size.bytes / 1048576.0, secondsSince(written));

  // The same address for both devices puts them in one account, which is how B gets what A
  // uploads.
  Device a = QV_TRY(newDevice("A", "scale@bench.test"));
  Device b = QV_TRY(newDevice("B", "scale@bench.test"));
  // The result goes in as a value and not through QV_TRY, so that finish() stops the daemons when
  // a row fails as well.
  return finish(smallRows(a, b, source, size), a, b);
}

Result<> ScaleRun::smallRows(Device& a, Device& b, const std::string& source,
                             const DatasetSize& size) {
  // A's tree is put in place by the copy that is also the first floor.
  const Floors floors = QV_TRY(measureFloors(source, a.client->syncDir()));
  printHeader();
  // Runs whichever small row was chosen, since the later ones need the account filled.
  const bool uploaded = QV_TRY(syncRow(a, "first sync, upload into an empty account"));
  printFloors(floors, true);
  if (!uploaded) return {};
  if (wants("idle")) QV_TRY(watchIdle(a));

  // A stops before B starts, so that B's figures are B's alone; A's restart
  // then finds nothing changed.
  stopDaemon(a);
  // Stays false when B was not wanted or did not finish, which later keeps latency() from running
  // without a synced B.
  bool downloaded = false;
  if (wants("download") || wants("latency")) {
    downloaded = QV_TRY(syncRow(b, "first sync, download to an empty second device"));
    printFloors(floors, true);
    if (downloaded) {
      QV_TRY(checkTree(b.client->syncDir(), size));
      if (wants("idle")) QV_TRY(watchIdle(b));
    } else {
      // A's restart does not need B; the latency rows do.
      stopDaemon(b);
    }
  }
  // Latency needs this row too: A was stopped above and must be running again to pick up edits. B,
  // if it is up, adds its own requests to the count shown for A.
  if (wants("restart") || wants("latency")) {
    if (!QV_TRY(syncRow(a, "restart with nothing changed (start -> cycle complete)"))) return {};
    printFloors(floors, false);
    if (wants("idle")) QV_TRY(watchIdle(a));
    if (downloaded && wants("latency")) QV_TRY(latency(a, b));
  }
  return {};
}

Result<> ScaleRun::latency(Device& a, Device& b) {
  const std::string editPath = "/bench-edit.txt";
  const auto edit = [&](const std::string& content, std::chrono::milliseconds timeout) {
    return editArrival(a.client->local(editPath), b.client->local(editPath), content, timeout);
  };
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options_.phaseLimit);
  // Creates the file and stays out of the figures, so the edits measured below change a file both
  // devices already have. If it does not arrive, there is nothing to measure and the set ends with
  // an error.
  if (!QV_TRY(edit("first\n", limit))) return fail(errorf("the file {} never reached B", editPath));
  std::this_thread::sleep_for(1s);

  std::vector<double> quiet;
  int lost = 0;
  for (int i = 0; i < options_.edits; ++i) {
    // An empty result means the time ran out; such an edit is counted as lost and left out of the
    // latencies.
    const auto seconds = QV_TRY(edit(editContent("quiet", i), 60s));
    if (seconds)
      quiet.push_back(*seconds);
    else
      ++lost;
    // Let both sides finish what the edit set off before the next one.
    std::this_thread::sleep_for(300ms);
  }
  say("one edit reaches the other device, both idle: {}{}\n", describeLatencies(quiet),
      lost ? fmt::format(", {} not there within 60 s", lost) : "");

  // The same while A takes in a large copy and B follows it.
  const std::string importSource = options_.workDir + "/import-src";
  const DatasetSize imported = QV_TRY(makeSmallFilesTree(importSource, options_.importFiles, 4242));
  // Both daemons have used CPU in earlier rows, so only the difference from here on is reported.
  // The import files are already written, which keeps their generation out of the figures.
  const double cpuA0 = QV_TRY(a.daemon->cpuSeconds()), cpuB0 = QV_TRY(b.daemon->cpuSeconds());
  const size_t mark = server_->mark();
  // Taken before the copy starts, so the copy uses up part of the window: with 60 s and a copy of
  // 8 s, edits go on for 52 s.
  const auto copied = Clock::now();
  const double copySeconds =
      timeCommand(fmt::format("cp -r '{}' '{}'", importSource, a.client->local("/import")));
  std::vector<double> loaded;
  lost = 0;
  for (int i = 0; Clock::now() - copied < options_.importWindow; ++i) {
    // The wait is the phase limit instead of 60 s, so a slow edit under load is still timed. The
    // window is checked only between edits, and the last one may run past it.
    const auto seconds = QV_TRY(edit(editContent("under load", i), limit));
    if (seconds)
      loaded.push_back(*seconds);
    else
      ++lost;
    std::this_thread::sleep_for(300ms);
  }
  say("one edit reaches the other device, in the {} s after copying {} files into A "
      "(copy {:.2f} s): {}{}\n",
      options_.importWindow.count(), imported.files, copySeconds, describeLatencies(loaded),
      lost ? fmt::format(", {} not there within {} s", lost, options_.phaseLimit.count()) : "");

  long onB = 0;
  // Counting comes before the clock check, so a complete import ends the wait without another
  // pause. Running out of time is no error; the line below then shows fewer files than were
  // copied.
  while ((onB = binFilesBelow(b.client->local("/import"))) < imported.files &&
         Clock::now() - copied < options_.phaseLimit) {
    std::this_thread::sleep_for(1s);
  }
  // An upper bound: polling starts after the edit window, so files that were there after 20 s of a
  // 60 s window still show a little over 60.
  const double arrived = secondsSince(copied);
  const ServerLoad load = server_->loadSince(mark);
  say("    the copied files on B: {} of {} after {:.1f} s; meanwhile A {:.1f} s CPU, B {:.1f} s "
      "CPU, {} requests\n",
      onB, imported.files, arrived, QV_TRY(a.daemon->cpuSeconds()) - cpuA0,
      QV_TRY(b.daemon->cpuSeconds()) - cpuB0, load.requests);
  return {};
}

Result<> ScaleRun::largeSet() {
  constexpr int kCount = 100;
  constexpr size_t kMiB = 10;
  const std::string source = options_.workDir + "/large-src";
  const auto written = Clock::now();
  const DatasetSize size = QV_TRY(makeLargeFilesTree(source, kCount, kMiB));
  say("\n{} files of {} MiB, {:.0f} MiB (seed 7), written in {:.1f} s\n", size.files, kMiB,
      size.bytes / 1048576.0, secondsSince(written));

  // Names other than A and B keep the logs apart, since finish() files them under the client's
  // name.
  Device a = QV_TRY(newDevice("LA", "large@bench.test"));
  Device b = QV_TRY(newDevice("LB", "large@bench.test"));
  return finish(largeRows(a, b, source, size), a, b);
}

Result<> ScaleRun::largeRows(Device& a, Device& b, const std::string& source,
                             const DatasetSize& size) {
  const Floors floors = QV_TRY(measureFloors(source, a.client->syncDir()));
  printHeader();
  const bool uploaded = QV_TRY(syncRow(a, "100 files of 10 MiB: upload"));
  printFloors(floors, true);
  if (!uploaded) return {};
  // A is still running here, unlike in the small set: CPU and memory are B's alone, but the
  // request count covers both daemons.
  const bool downloaded = QV_TRY(syncRow(b, "100 files of 10 MiB: download"));
  printFloors(floors, true);
  if (!downloaded) return {};
  return checkTree(b.client->syncDir(), size);
}

}  // namespace quorvel::bench
