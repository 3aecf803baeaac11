#include "bench/folder_run.h"

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest wait for a set-up step (a first sync of hundreds of MiB).
constexpr std::chrono::seconds kSetupLimit{1200};

constexpr const char* kMassDeletion = "mass deletion held back";

// The last few warnings and errors of a log, each cut to a readable length.
std::vector<std::string> lastWarnings(const std::string& log, size_t most) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=WARN") == std::string::npos &&
        line.find("level=ERROR") == std::string::npos) {
      continue;
    }
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    found.push_back(std::move(line));
  }
  if (found.size() > most) found.erase(found.begin(), found.end() - static_cast<long>(most));
  return found;
}

}  // namespace

FolderRun::FolderRun(FolderOptions options) : options_(std::move(options)) {
  clientOptions_.quorvelBin = options_.quorvelBin;
  data_ = options_.workDir + "/data";
}

FolderRun::~FolderRun() = default;

bool FolderRun::wants(const std::string& row) const {
  return options_.only.empty() || options_.only.contains(row);
}

FolderRun::Seen FolderRun::seen(const Pair& p) const {
  return Seen{Clock::now(), p.server->mark(), p.relay->bytesDown()};
}

Result<std::unique_ptr<FolderRun::Pair>> FolderRun::newPair(const std::string& name) {
  auto p = std::make_unique<Pair>();
  p->dir = fmt::format("{}/{}", options_.workDir, name);
  QV_TRY(makeDirs(p->dir, 0700));
  p->server = QV_TRY(ServerProcess::Start(options_.devserverBin, p->dir + "/server"));
  p->relay = QV_TRY(ByteRelay::Start(urlPort(p->server->url())));
  const std::string email = name + "@bench.test";
  p->a = std::make_unique<e2e::Client>("A", clientOptions_);
  p->b = std::make_unique<e2e::Client>("B", clientOptions_);
  QV_TRY(p->a->login(p->server->url(), email, kBenchCode));
  QV_TRY(p->b->login(p->relay->url(), email, kBenchCode));
  QV_TRY(makeDirs(p->a->syncDir(), 0700));
  QV_TRY(makeDirs(p->b->syncDir(), 0700));
  return p;
}

Result<> FolderRun::startDaemons(Pair& p, const ExpectedTree& want) {
  // What the set-up wrote is flushed first: the server shares the disk.
  ::sync();
  const auto started = Clock::now();
  p.daemonA = QV_TRY(DaemonRun::Launch(options_.quorvelBin, p.a->home()));
  if (!QV_TRY(p.daemonA->waitForCycle(kSetupLimit))) {
    return fail(errorf("A's first sync did not end within {} s", kSetupLimit.count()));
  }
  const double upload = secondsBetween(started, Clock::now());
  p.daemonB = QV_TRY(DaemonRun::Launch(options_.quorvelBin, p.b->home()));
  if (!QV_TRY(p.daemonB->waitForCycle(kSetupLimit))) {
    return fail(errorf("B's first sync did not end within {} s", kSetupLimit.count()));
  }
  const auto arrived = QV_TRY(waitForTree(p, p.b->syncDir(), want, Clock::now() + kSetupLimit));
  if (!arrived) {
    return fail(errorf("B does not hold the data after its first sync: {}",
                       describeDifference(want, listFiles(p.b->syncDir()))));
  }
  say("  set-up: A's first sync {:.1f} s, then B holds the data after {:.1f} s more\n", upload,
      secondsBetween(started, arrived->at) - upload);
  waitQuiet(p, 3s, 60s);
  return {};
}

Result<std::optional<FolderRun::Seen>> FolderRun::waitForTree(const Pair& p, const std::string& dir,
                                                              const ExpectedTree& want,
                                                              Clock::time_point deadline) const {
  for (;;) {
    const Listing have = listFiles(dir);
    if (sameListing(have, want)) {
      const Seen at = seen(p);
      if (QV_TRY(sameContents(dir, want))) return at;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

void FolderRun::waitQuiet(const Pair& p, std::chrono::seconds quiet,
                          std::chrono::seconds limit) const {
  const auto start = Clock::now();
  size_t last = p.server->mark();
  auto changed = start;
  while (Clock::now() - changed < quiet) {
    if (Clock::now() - start > limit) {
      say("  (the server did not go quiet for {} s within {} s)\n", quiet.count(), limit.count());
      return;
    }
    std::this_thread::sleep_for(250ms);
    const size_t now = p.server->mark();
    if (now != last) {
      last = now;
      changed = Clock::now();
    }
  }
}

void FolderRun::explain(const Pair& p) const {
  for (const e2e::Client* c : {p.a.get(), p.b.get()}) {
    const std::string log = c->log();
    size_t held = 0;
    for (size_t at = log.find(kMassDeletion); at != std::string::npos;
         at = log.find(kMassDeletion, at + 1)) {
      ++held;
    }
    const std::vector<std::string> warnings = lastWarnings(log, 3);
    say("    {}'s log: \"{}\" {} times; {}\n", c->name(), kMassDeletion, held,
        warnings.empty() ? "no warnings" : "its last warnings:");
    for (const std::string& line : warnings) say("      {}\n", line);
  }
}

Result<> FolderRun::finish(std::unique_ptr<Pair> p, Result<> rows) {
  for (auto* d : {&p->daemonA, &p->daemonB}) {
    if (!*d) continue;
    if (auto stopped = (*d)->stop(std::chrono::seconds(120)); !stopped) {
      say("  a daemon: {}; killed\n", stopped.error().message());
    }
    d->reset();
  }
  std::error_code ec;
  for (const e2e::Client* c : {p->a.get(), p->b.get()}) {
    const std::string from = c->home() + "/.quorvel/logs";
    if (!options_.keep || !fs::exists(from, ec)) continue;
    const std::string logs = fmt::format("{}/logs/{}", p->dir, c->name());
    fs::create_directories(logs, ec);
    fs::copy(from, logs, fs::copy_options::recursive, ec);
    if (ec) say("  {}: logs not kept: {}\n", c->name(), ec.message());
  }
  const std::string dir = p->dir;
  p.reset();
  if (options_.keep) {
    fs::remove_all(dir + "/server", ec);
  } else {
    fs::remove_all(dir, ec);
  }
  return rows;
}

Result<> FolderRun::run() {
  QV_TRY(makeDirs(data_, 0755));
  // A row's data set is made by its first run and removed after its last.
  const auto each = [&](const std::string& row, const std::string& data,
                        const auto& once) -> Result<> {
    if (!wants(row)) return {};
    for (int run = 1; run <= options_.runs; ++run) QV_TRY(once(run));
    std::error_code ec;
    fs::remove_all(data, ec);
    return {};
  };
  QV_TRY(each("import", data_ + "/import", [&](int run) { return importRow(run); }));
  QV_TRY(each("folder-rename", data_ + "/folder", [&](int run) {
    return renameRow(run, "folder", data_ + "/folder", "project", "project-renamed");
  }));
  QV_TRY(each("file-rename", data_ + "/file", [&](int run) {
    return renameRow(run, "file", data_ + "/file", "film.bin", "film-renamed.bin");
  }));
  QV_TRY(each("beside", data_ + "/beside", [&](int run) { return besideRow(run); }));
  return {};
}

}  // namespace quorvel::bench
