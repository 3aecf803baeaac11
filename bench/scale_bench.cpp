// Scale benchmark of the client (run by hand; not part of the test suite).
//
//   scale_bench [--files N] [--large] [--only ROW[,ROW...]] [--bin-dir DIR]
//               [--quorvel PATH] [--devserver PATH] [--dir DIR] [--edits N]
//               [--import-files N] [--import-window S] [--idle-watch S]
//               [--phase-limit S] [--keep]
//
// The real quorvel daemons against a quorvel-devserver process on loopback,
// on files written from fixed seeds, with the floors of the same run beside
// each row (rows and figures: scale_run.h). --bin-dir takes both binaries
// from another build directory (DIR/cli/quorvel, DIR/devserver/
// quorvel-devserver), so that a build of an older commit gives the "before"
// figures; --quorvel and --devserver name one binary each.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/run_header.h"
#include "bench/scale_run.h"
#include "testutil/process.h"

namespace {

using namespace quorvel;

constexpr const char* kUsage = R"(Usage: scale_bench [options]
  --files N          small files (1-8 KiB, 100 to a directory; default 10000, 0: none)
  --large            also 100 files of 10 MiB
  --only ROWS        only these rows (comma-separated; with the rows they need):
                     upload, download, idle, restart, latency, large
  --bin-dir DIR      quorvel and quorvel-devserver from the build directory DIR
  --quorvel PATH     the client binary (default: this build's)
  --devserver PATH   the server binary (default: this build's)
  --dir DIR          where the work directory goes (default /tmp)
  --edits N          edits per latency measurement (default 20)
  --import-files N   files copied in for the latency under load (default 10000)
  --import-window S  seconds of edits after that copy (default 60)
  --idle-watch S     longest watch of a daemon's CPU after its cycle (default 120)
  --phase-limit S    longest wait for one sync (default 1200)
  --keep             keep the work directory, with the daemons' logs in it
)";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "scale_bench: {}\n", what);
  std::exit(1);
}

long number(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0) die(fmt::format("{} needs a number", flag));
  return n;
}

bench::ScaleOptions parse(int argc, char** argv) {
  bench::ScaleOptions o;
  o.quorvelBin = QUORVEL_BIN;
  o.devserverBin = QUORVEL_DEVSERVER_BIN;
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (flag == "--large" || flag == "--keep") {
      (flag == "--large" ? o.large : o.keep) = true;
      continue;
    }
    if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", flag, kUsage));
    const std::string value = argv[++i];
    if (flag == "--files") {
      o.files = number(flag, value);
    } else if (flag == "--only") {
      std::istringstream rows(value);
      for (std::string row; std::getline(rows, row, ',');) {
        if (row != "upload" && row != "download" && row != "idle" && row != "restart" &&
            row != "latency" && row != "large") {
          die(fmt::format("unknown row \"{}\"\n{}", row, kUsage));
        }
        o.only.insert(row);
      }
    } else if (flag == "--bin-dir") {
      o.quorvelBin = value + "/cli/quorvel";
      o.devserverBin = value + "/devserver/quorvel-devserver";
    } else if (flag == "--quorvel") {
      o.quorvelBin = value;
    } else if (flag == "--devserver") {
      o.devserverBin = value;
    } else if (flag == "--dir") {
      base = value;
    } else if (flag == "--edits") {
      o.edits = static_cast<int>(number(flag, value));
    } else if (flag == "--import-files") {
      o.importFiles = number(flag, value);
    } else if (flag == "--import-window") {
      o.importWindow = std::chrono::seconds(number(flag, value));
    } else if (flag == "--idle-watch") {
      o.idleWatch = std::chrono::seconds(number(flag, value));
    } else if (flag == "--phase-limit") {
      o.phaseLimit = std::chrono::seconds(number(flag, value));
    } else {
      die(fmt::format("unknown option {}\n{}", flag, kUsage));
    }
  }
  for (const std::string& bin : {o.quorvelBin, o.devserverBin}) {
    if (::access(bin.c_str(), X_OK) != 0) die(bin + ": not an executable file");
  }
  o.workDir = base + "/quorvel-scale-bench-XXXXXX";
  if (::mkdtemp(o.workDir.data()) == nullptr) die("cannot make a work directory in " + base);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ScaleOptions options = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // The devices' HOMEs go into the work directory too.
  ::setenv("TMPDIR", options.workDir.c_str(), 1);

  fmt::print("{}", bench::describeRun(options.quorvelBin, options.devserverBin));
  std::fflush(stdout);

  const std::string workDir = options.workDir;
  const bool keep = options.keep;
  Result<> done = [&] {
    bench::ScaleRun run(std::move(options));
    return run.run();
  }();
  std::error_code ec;
  if (keep)
    fmt::print("work directory kept: {}\n", workDir);
  else
    std::filesystem::remove_all(workDir, ec);
  if (!done) die(done.error().message());
  return 0;
}
