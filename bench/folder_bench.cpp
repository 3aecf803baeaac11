// Folder benchmark of the client (run by hand; not part of the test suite):
// a live import of many small files, the rename of a big folder and of a
// big file, and a small file that follows a big one, each between two real
// daemons on a quorvel-devserver process over loopback, with the floors of
// the same run beside it (rows and figures: folder_run.h).
//
//   folder_bench [--only ROW[,ROW...]] [--bin PATH] [--devserver PATH]
//                [--runs N] [--timeout S] [sizes and counts, see --help]
//
// --bin and --devserver take the binaries of another build, so that a build
// of an older commit gives the "before" figures.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/folder_run.h"
#include "bench/run_header.h"
#include "testutil/process.h"

namespace {

using namespace quorvel;

constexpr const char* kUsage = R"(Usage: folder_bench [options]
  --only ROWS           only these rows (comma-separated):
                        import, folder-rename, file-rename, beside
  --bin PATH            the quorvel binary (default: this build's)
  --devserver PATH      the quorvel-devserver binary (default: this build's)
  --dir DIR             where the work directory goes (default /tmp)
  --runs N              times each row runs (default 1)
  --timeout S           longest wait for B to follow one change (default 120)
  --import-files N      files of the live import (default 30000)
  --import-dirs N       directories they are spread over (default 1500)
  --import-steps N      steps of the import, whole directories each (default 1500)
  --import-pause-ms MS  pause after each step (default 2)
  --rename-files N      files of the renamed folder (default 5000)
  --rename-mib N        their total size in MiB (default 500)
  --big-mib N           size of the renamed file in MiB (default 500)
  --beside-mib N        size of the big file of the "beside" row (default 1536)
  --beside-gap-ms MS    from the end of its write to the small file's (default 600)
  --keep                keep the work directory, with the daemons' logs
)";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "folder_bench: {}\n", what);
  std::exit(1);
}

long number(const std::string& flag, const std::string& text, long least) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < least) {
    die(fmt::format("{} needs a number of at least {}", flag, least));
  }
  return n;
}

bench::FolderOptions parse(int argc, char** argv, std::string& base) {
  bench::FolderOptions o;
  o.quorvelBin = QUORVEL_BIN;
  o.devserverBin = QUORVEL_DEVSERVER_BIN;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (flag == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", flag, kUsage));
    const std::string value = argv[++i];
    if (flag == "--only") {
      std::istringstream rows(value);
      for (std::string row; std::getline(rows, row, ',');) {
        if (row != "import" && row != "folder-rename" && row != "file-rename" && row != "beside") {
          die(fmt::format("unknown row \"{}\"\n{}", row, kUsage));
        }
        o.only.insert(row);
      }
    } else if (flag == "--bin") {
      o.quorvelBin = value;
    } else if (flag == "--devserver") {
      o.devserverBin = value;
    } else if (flag == "--dir") {
      base = value;
    } else if (flag == "--runs") {
      o.runs = static_cast<int>(number(flag, value, 1));
    } else if (flag == "--timeout") {
      o.timeout = std::chrono::seconds(number(flag, value, 1));
    } else if (flag == "--import-files") {
      o.importFiles = number(flag, value, 1);
    } else if (flag == "--import-dirs") {
      o.importDirs = number(flag, value, 1);
    } else if (flag == "--import-steps") {
      o.importSteps = number(flag, value, 1);
    } else if (flag == "--import-pause-ms") {
      o.importPause = std::chrono::milliseconds(number(flag, value, 0));
    } else if (flag == "--rename-files") {
      o.renameFiles = number(flag, value, 1);
    } else if (flag == "--rename-mib") {
      o.renameMiB = number(flag, value, 1);
    } else if (flag == "--big-mib") {
      o.bigMiB = number(flag, value, 1);
    } else if (flag == "--beside-mib") {
      o.besideMiB = number(flag, value, 1);
    } else if (flag == "--beside-gap-ms") {
      o.besideGap = std::chrono::milliseconds(number(flag, value, 0));
    } else {
      die(fmt::format("unknown option {}\n{}", flag, kUsage));
    }
  }
  for (const std::string& bin : {o.quorvelBin, o.devserverBin}) {
    if (::access(bin.c_str(), X_OK) != 0) die(bin + ": not an executable file");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/tmp";
  bench::FolderOptions options = parse(argc, argv, base);
  options.workDir = base + "/quorvel-folder-bench-XXXXXX";
  if (::mkdtemp(options.workDir.data()) == nullptr) die("cannot make a work directory in " + base);
  ::signal(SIGPIPE, SIG_IGN);
  // The devices' HOMEs go into the work directory too.
  ::setenv("TMPDIR", options.workDir.c_str(), 1);

  bench::say("{}work directory {}\n", bench::describeRun(options.quorvelBin, options.devserverBin),
             options.workDir);

  const std::string workDir = options.workDir;
  const bool keep = options.keep;
  Result<> done = [&] {
    bench::FolderRun run(std::move(options));
    return run.run();
  }();
  std::error_code ec;
  if (keep) {
    std::filesystem::remove_all(workDir + "/data", ec);
    bench::say("work directory kept (without the data sets): {}\n", workDir);
  } else {
    std::filesystem::remove_all(workDir, ec);
  }
  if (!done) die(done.error().message());
  return 0;
}
