// quorvel-docgen <directory>: writes the manual page quorvel.1 and the
// completions quorvel.bash (bash) and _quorvel (zsh) into the directory,
// made from the command table's names, options and help texts so that they
// say what `quorvel help <command>` says. Run by the build; not installed.
#include <string>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "cli/docgen/help_text.h"

namespace {

quorvel::Result<> writeAll(const std::string& dir) {
  using namespace quorvel::cli::docgen;
  QV_TRY(quorvel::writeFile(quorvel::joinPath(dir, "quorvel.1"), manPage(), 0644));
  QV_TRY(quorvel::writeFile(quorvel::joinPath(dir, "quorvel.bash"), bashCompletion(), 0644));
  QV_TRY(quorvel::writeFile(quorvel::joinPath(dir, "_quorvel"), zshCompletion(), 0644));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: quorvel-docgen <directory>\n");
    return 2;
  }
  if (auto written = writeAll(argv[1]); !written) {
    fmt::print(stderr, "quorvel-docgen: {}\n", written.error());
    return 1;
  }
  return 0;
}
