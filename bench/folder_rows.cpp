// The rows of the folder benchmark: their data sets and what each measures
// (the devices, servers and waits they share: folder_run.cpp).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "bench/datasets.h"
#include "bench/edit_latency.h"
#include "bench/folder_run.h"
#include "bench/measure.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The label is padded to 52 columns and the figure to 8, so the floors of a row stand under each
// other; besideRows prints one floor of its own with the same widths.
void printFloor(const std::string& what, double seconds) {
  say("    floor: {:<52} {:>8.2f} s\n", what, seconds);
}

// openssl dgst -sha256 over every file below path (or of the file path).
double hashFloor(const std::string& path) {
  // -print0 and -0 keep names with blanks whole. xargs may start openssl several times for a long
  // list, and those starts are part of the time. The path stands in single quotes for the shell,
  // so it must not contain one itself.
  return timeCommand(fmt::format(
      "find '{}' -type f -not -path '*/.quorvel/*' -print0 | xargs -0 openssl dgst -sha256 "
      ">/dev/null",
      path));
}

// cp -r of path to a scratch name beside it, removed afterwards.
double copyFloor(const std::string& path, const std::string& scratch) {
  // scratch must not exist yet: cp -r into an existing directory would put the copy inside it. The
  // time is taken before the removal, so the clean-up does not count, and a failed removal is
  // ignored.
  const double seconds = timeCommand(fmt::format("cp -r '{}' '{}'", path, scratch));
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return seconds;
}

// The source's files grouped into steps of whole directories, as even as
// the directories allow: the order in which an unpacking archive writes.
std::vector<std::vector<std::string>> importSteps(const Listing& files, long steps) {
  // One entry for each run of neighbouring files with the same parent, so the grouping rests on
  // the sorted order of the listing.
  std::vector<std::vector<std::string>> dirs;
  std::string current;
  for (const auto& entry : files) {
    const std::string dir = fs::path(entry.first).parent_path().string();
    // The test for empty is needed for files at the top: their parent is "", which equals the
    // initial current, and back() below needs an element.
    if (dirs.empty() || dir != current) {
      dirs.emplace_back();
      current = dir;
    }
    dirs.back().push_back(entry.first);
  }
  // No more steps than directories, so that no step is empty, and at least one, so that an empty
  // listing gives a single empty step.
  const size_t n = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(steps), dirs.size()));
  std::vector<std::vector<std::string>> out(n);
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Spreads the directories evenly and keeps their order: with 5 directories and n = 2, i * n /
    // 5 gives 0, 0, 0, 1, 1, so the steps get 3 and 2 directories.
    auto& step = out[i * n / dirs.size()];
    step.insert(step.end(), dirs[i].begin(), dirs[i].end());
  }
  return out;
}

// Whether any path of have is old or lies below it.
bool holdsAny(const Listing& have, const std::string& old) {
  // Below it by a search from old + "/": names such as "old-renamed" sort
  // between old and what lies below it.
  const auto below = have.lower_bound(old + "/");
  // One look is enough: names that share the prefix sort together, so if the first one at or after
  // old + "/" does not start with it, none does.
  return have.contains(old) || (below != have.end() && below->first.starts_with(old + "/"));
}

// The requests the server logged between two marks, their number (per
// file when files is above 0) and, for each device, how many and where the
// server's time went. B's requests are those whose peer is one of the
// relay's connections.
std::string requestsText(const ServerProcess& server, const ByteRelay& relay, size_t from,
                         size_t to, long files) {
  const std::vector<std::string> lines = server.requestLines();
  // The marks are used as indexes into the log lines; clamping both ends here and in the loop
  // makes a mark past the end give fewer lines or none instead of a read out of range.
  to = std::min(to, lines.size());
  std::vector<std::string> byA, byB;
  for (size_t i = std::min(from, to); i < to; ++i) {
    const std::string& line = lines[i];
    // The peer is the text before the first blank, and its port follows the last colon there, so
    // an address that has colons itself still works. From "host:50312 ..." atol reads 50312 and
    // stops at the blank.
    const size_t colon = line.rfind(':', line.find(' '));
    const long port = colon == std::string::npos ? 0 : std::atol(line.c_str() + colon + 1);
    // The range is checked before the cast, as 65537 would otherwise wrap to port 1. A line
    // without a usable port counts as A's.
    const bool relayed = port > 0 && port < 65536 && relay.usedPort(static_cast<uint16_t>(port));
    (relayed ? byB : byA).push_back(line);
  }
  const ServerLoad a = summariseRequests(byA), b = summariseRequests(byB);
  const long all = a.requests + b.requests;
  const std::string perFile =
      files > 0
          ? fmt::format(" ({:.2f} per file)", static_cast<double>(all) / static_cast<double>(files))
          : "";
  return fmt::format("{}{}, A {} and B {}\n      A's busiest: {}\n      B's busiest: {}", all,
                     perFile, a.requests, b.requests, a.busiest, b.busiest);
}

}  // namespace

// ---- live import ------------------------------------------------------------

Result<> FolderRun::importRow(int run) {
  const std::string source = data_ + "/import";
  std::error_code ec;
  // The data set is made by the first run that finds it absent, and later runs use it again, so
  // its writing stays out of the measured times.
  if (!fs::exists(source, ec)) {
    // Rounded up, so that the files fit in the number of directories asked for: 30000 files over
    // 1500 give 20 each, 30001 give 21.
    const long perDir = (options_.importFiles + options_.importDirs - 1) / options_.importDirs;
    const auto t = Clock::now();
    const DatasetSize size = QV_TRY(makeSmallFilesTree(source, options_.importFiles, 42, perDir));
    say("\nimport data: {} files of 1-8 KiB, {} to a directory, {:.1f} MiB (seed 42), written in "
        "{:.1f} s\n",
        size.files, perDir, mib(size.bytes), secondsBetween(t, Clock::now()));
  }
  say("\nlive import, run {} of {}\n", run, options_.runs);
  auto p = QV_TRY(newPair(fmt::format("import-{}", run)));
  // The result is kept instead of returned early with QV_TRY, so that finish gets the pair after a
  // failure too.
  Result<> rows = importRows(*p);
  return finish(std::move(p), std::move(rows));
}

// The daemons start with nothing expected and the files come afterwards, so the sync has to keep
// up with a tree that is still growing. All figures are differences from the snapshot taken just
// before the first file.
Result<> FolderRun::importRows(Pair& p) {
  const std::string source = data_ + "/import";
  QV_TRY(startDaemons(p, {}));
  const Listing files = listFiles(source);
  // The paths carry the prefix "import" because they are compared with B's whole sync directory,
  // where the tree lies below that name.
  const ExpectedTree want = expectTree(source, "import");
  const auto steps = importSteps(files, options_.importSteps);
  const std::string target = p.a->local("/import");

  const Seen start = seen(p);
  std::string made;  // the directory last made
  for (const auto& step : steps) {
    for (const std::string& path : step) {
      const std::string to = target + "/" + path;
      // Like tar: the directory when its first file comes, then the file
      // written in place.
      if (const std::string dir = fs::path(to).parent_path().string(); dir != made) {
        QV_TRY(makeDirs(dir, 0755));
        made = dir;
      }
      const std::string content = QV_TRY(readFile(source + "/" + path));
      QV_TRY(writeFile(to, content, 0644));
    }
    std::this_thread::sleep_for(options_.importPause);
  }
  const auto imported = Clock::now();
  // This time includes reading the source and the pauses: 1500 steps of 2 ms alone make at least 3
  // s.
  const double importSeconds = secondsBetween(start.at, imported);
  say("  import into A, its daemon running: {} files in {} steps, {} ms pause after each: "
      "{:.2f} s\n",
      files.size(), steps.size(), options_.importPause.count(), importSeconds);

  // The time-out counts from the end of the import, while the total below counts from its
  // beginning, so the total may be longer than the time-out.
  const auto done = QV_TRY(waitForTree(p, p.b->syncDir(), want, imported + options_.timeout));
  const long n = static_cast<long>(files.size());
  if (done) {
    const double total = secondsBetween(start.at, done->at);
    say("  B holds exactly the tree {:.2f} s after the import began: {:.1f}x the import's own "
        "time\n",
        total, total / importSeconds);
    say("    requests until then: {}\n",
        requestsText(*p.server, *p.relay, start.requests, done->requests, n));
    say("    B downloaded {:.1f} MiB for {:.1f} MiB of files\n",
        mib(static_cast<double>(done->bytesToB - start.bytesToB)), mib(totalBytes(files)));
    // Requests that come after B is complete are counted apart: done->requests is the mark at
    // completion, and the server's mark is read again after the wait.
    waitQuiet(p, 3s, 60s);
    say("    and {} requests more until the server went quiet for 3 s\n",
        p.server->mark() - done->requests);
  } else {
    const Listing have = listFiles(p.b->syncDir());
    const Seen end = seen(p);
    say("  did not converge in {} s after the import: B holds {} of {} files; {}\n",
        options_.timeout.count(), have.size(), want.size(), describeDifference(want, have));
    say("    requests meanwhile: {}\n",
        requestsText(*p.server, *p.relay, start.requests, end.requests, n));
    explain(p);
  }
  // The floors run after the wait for B, so their disk and processor load does not slow the sync
  // being measured.
  printFloor("cp -r of the tree", copyFloor(source, p.dir + "/floor-copy"));
  printFloor("openssl dgst -sha256 over the tree", hashFloor(source));
  // A tree that did not converge is a printed result, not an error; errors are left for steps that
  // could not be carried out.
  return {};
}

// ---- renames ----------------------------------------------------------------

Result<> FolderRun::renameRow(int run, const std::string& what, const std::string& source,
                              const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    const auto t = Clock::now();
    QV_TRY(makeDirs(source, 0755));
    // The word in what chooses the data as well as the headings: "folder" makes a tree, anything
    // else one big file. By default the tree has 5000 files in 500 MiB, about 105 kB each on
    // average.
    if (what == "folder") {
      const DatasetSize size =
          QV_TRY(makeSizedFilesTree(source + "/" + from, options_.renameFiles,
                                    static_cast<double>(options_.renameMiB) * 1048576.0, 100));
      say("\nfolder data: {} files, {} to a directory, {:.1f} MiB (seed 11), written in {:.1f} s\n",
          size.files, 100, mib(size.bytes), secondsBetween(t, Clock::now()));
    } else {
      QV_TRY(makeBigFile(source + "/" + from, static_cast<size_t>(options_.bigMiB)));
      say("\nfile data: one file of {} MiB (seed 7), written in {:.1f} s\n", options_.bigMiB,
          secondsBetween(t, Clock::now()));
    }
  }
  say("\n{} rename, run {} of {}\n", what, run, options_.runs);
  auto p = QV_TRY(newPair(fmt::format("{}-rename-{}", what, run)));
  Result<> rows = renameRows(*p, source, from, to);
  return finish(std::move(p), std::move(rows));
}

// Places the data on A, starts the daemons, renames and then watches B for three moments: the new
// name listed, the old name gone, and the tree exactly right with its contents.
Result<> FolderRun::renameRows(Pair& p, const std::string& source, const std::string& from,
                               const std::string& to) {
  // A's copy is put in place by the cp -r that is the first floor.
  const std::string placed = p.a->local("/" + from);
  // Both floors are timed before startDaemons, so the daemons of this pair do not compete with
  // them.
  const double copy = timeCommand(fmt::format("cp -r '{}/{}' '{}'", source, from, placed));
  const double hash = hashFloor(placed);
  QV_TRY(startDaemons(p, expectTree(source, "")));

  // What B must hold at the end: the data under its new name and nothing else. It is read from the
  // source, which the rename on A leaves as it was.
  ExpectedTree want;
  if (fs::is_directory(source + "/" + from)) {
    want = expectTree(source + "/" + from, to);
  } else {
    QV_TRY(expectFile(want, to, source + "/" + from));
  }
  const uint64_t bytes = [&] {
    uint64_t n = 0;
    for (const auto& entry : want) n += entry.second.size;
    return n;
  }();

  // Taken before the rename, so that the first requests it causes fall inside the counted range.
  const Seen start = seen(p);
  if (::rename(placed.c_str(), p.a->local("/" + to).c_str()) != 0) {
    return fail(Error::fromErrno("rename " + placed, errno));
  }
  say("  rename(2) on A of {} ({} files, {:.1f} MiB) to {}\n", from, want.size(), mib(bytes), to);
  // Each moment keeps the first time it was seen. The first two may come in either order, or in
  // the same look.
  std::optional<Seen> newThere, oldGone, done;
  const auto deadline = start.at + options_.timeout;
  Listing have;
  for (;;) {
    have = listFiles(p.b->syncDir());
    if (!newThere && listsAll(have, want)) newThere = seen(p);
    if (!oldGone && !holdsAny(have, from)) oldGone = seen(p);
    // The listings are compared first, and the contents are read only when they match. The
    // snapshot is taken before that reading, so checking hundreds of MiB does not lengthen the
    // result. If the contents differ, the polling goes on.
    if (sameListing(have, want)) {
      const Seen at = seen(p);
      if (QV_TRY(sameContents(p.b->syncDir(), want))) {
        done = at;
        break;
      }
    }
    // Tested after the look at B, so B is looked at at least once, and a look that began before
    // the deadline still counts.
    if (Clock::now() > deadline) break;
    // The times are therefore no finer than 50 ms plus the time one listing takes.
    std::this_thread::sleep_for(50ms);
  }
  const Seen end = done ? *done : seen(p);
  const auto when = [&](const std::optional<Seen>& s) {
    return s ? fmt::format("after {:.2f} s", secondsBetween(start.at, s->at))
             : std::string("not within the time-out");
  };
  if (done) {
    say("  B holds the renamed data and not the old one {:.2f} s after the rename\n",
        secondsBetween(start.at, done->at));
  } else {
    say("  did not converge in {} s: B holds {} files; {}\n", options_.timeout.count(), have.size(),
        describeDifference(want, have));
  }
  say("    B listed the renamed data {}; the old name went from B {}\n", when(newThere),
      when(oldGone));
  say("    requests{}: {}\n", done ? "" : " meanwhile",
      requestsText(*p.server, *p.relay, start.requests, end.requests,
                   static_cast<long>(want.size())));
  // Side by side, the two sizes show whether B fetched the data again or got by with what it had.
  say("    B downloaded {:.1f} MiB (the data is {:.1f} MiB)\n",
      mib(static_cast<double>(end.bytesToB - start.bytesToB)), mib(static_cast<double>(bytes)));
  if (!done) explain(p);
  printFloor("cp -r of the data", copy);
  printFloor("openssl dgst -sha256 over the data", hash);
  return {};
}

// ---- a small file beside a big one ------------------------------------------

Result<> FolderRun::besideRow(int run) {
  const std::string big = data_ + "/beside/big.bin";
  std::error_code ec;
  if (!fs::exists(big, ec)) {
    const auto t = Clock::now();
    QV_TRY(makeDirs(data_ + "/beside", 0755));
    QV_TRY(makeBigFile(big, static_cast<size_t>(options_.besideMiB), 9));
    say("\nbeside data: one file of {} MiB (seed 9), written in {:.1f} s\n", options_.besideMiB,
        secondsBetween(t, Clock::now()));
  }
  say("\nsmall file beside a big one, run {} of {}\n", run, options_.runs);
  auto p = QV_TRY(newPair(fmt::format("beside-{}", run)));
  Result<> rows = besideRows(*p);
  return finish(std::move(p), std::move(rows));
}

// Times a small file twice, first with nothing else to sync and then shortly after a big file was
// written to A; the difference is what the big file costs the small one.
Result<> FolderRun::besideRows(Pair& p) {
  const std::string big = data_ + "/beside/big.bin";
  QV_TRY(startDaemons(p, {}));
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
  // The floor: the same small file's way with nothing else to do.
  const auto alone =
      QV_TRY(editArrival(p.a->local("/alone.txt"), p.b->local("/alone.txt"), "alone\n", limit));
  // Lets the traffic of the first small file end, so that its requests do not count in the range
  // that starts below.
  waitQuiet(p, 3s, 60s);

  const Seen start = seen(p);
  // The daemon on A is already running, so it can notice the big file while cp is still writing.
  // The command has ended before the gap begins.
  const double write = timeCommand(fmt::format("cp '{}' '{}'", big, p.a->local("/big.bin")));
  const auto written = Clock::now();
  std::this_thread::sleep_for(options_.besideGap);
  // This blocks until the small file is on B or the limit has passed, and its seconds count from
  // the end of the small file's own write, without the gap.
  const auto small = QV_TRY(editArrival(p.a->local("/small.txt"), p.b->local("/small.txt"),
                                        "small file beside a big one\n", limit));
  const std::string arrival =
      small ? fmt::format("on B after {:.2f} s", *small)
            : fmt::format("did not converge in {} s", options_.timeout.count());
  say("  small file written {} ms after the write of a {} MiB file ended: {}\n",
      options_.besideGap.count(), options_.besideMiB, arrival);
  // alone.txt is still in both directories, so it has to be listed as well for B's tree to match.
  ExpectedTree want;
  QV_TRY(expectFile(want, "alone.txt", p.a->local("/alone.txt")));
  QV_TRY(expectFile(want, "small.txt", p.a->local("/small.txt")));
  QV_TRY(expectFile(want, "big.bin", big));
  // The wait begins after the small file's, with a time-out of its own, so the row may wait for
  // twice the time-out. A big file that arrived before the small one is also noticed only here, so
  // its time is at least the small one's.
  const auto all = QV_TRY(waitForTree(p, p.b->syncDir(), want, Clock::now() + options_.timeout));
  const Seen end = all ? *all : seen(p);
  if (all) {
    say("    the big file on B {:.2f} s after its write ended\n", secondsBetween(written, all->at));
  } else {
    say("    the big file is not on B {} s after the small one: {}\n", options_.timeout.count(),
        describeDifference(want, listFiles(p.b->syncDir())));
  }
  // With 0 for the files, requestsText leaves out the number per file, which would mean little for
  // one big and one small file.
  say("    requests{}: {}\n", all ? "" : " meanwhile",
      requestsText(*p.server, *p.relay, start.requests, end.requests, 0));
  // Either miss is explained: the small file may have passed its limit although the whole tree was
  // complete later.
  if (!small || !all) explain(p);
  if (alone) {
    say("    floor: {:<52} {:>8.2f} s\n", "the small file alone, both devices idle", *alone);
  } else {
    say("    floor: the small file alone did not reach B in {} s\n", options_.timeout.count());
  }
  printFloor("cp of the big file (its write into A)", write);
  printFloor("openssl dgst -sha256 of the big file", hashFloor(big));
  return {};
}

}  // namespace quorvel::bench
