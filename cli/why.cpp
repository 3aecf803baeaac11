#include "cli/why.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/control_client.h"
#include "cli/daemon_status.h"
#include "cli/output.h"
#include "cli/path_report.h"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;

// The part of path below dir ("" for dir itself), or nothing when path does
// not lie inside dir. Both are lexically normal.
std::optional<std::string> below(const fs::path& path, const fs::path& dir) {
  // Compares whole path elements, not characters: /home/u/QuorvelX relative to /home/u/Quorvel is
  // "../QuorvelX", so a shared name prefix does not count as inside.
  const fs::path rel = path.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string text = rel == "." ? std::string() : rel.generic_string();
  while (text.ends_with('/')) text.pop_back();  // "docs/." comes out as "docs/"
  return text;
}

std::string nodeText(const std::optional<NodeState>& n, bool withVersion, std::string_view none) {
  if (!n) return std::string(none);
  if (n->IsDir) return "a directory";
  std::string text = n->Hash.empty() ? "no hash" : n->Hash;
  // The server's and the synced views keep a version, the file here its
  // size and time.
  if (withVersion) return text + fmt::format(", version {}", n->Version);
  text += ", " + formatBytes(static_cast<double>(n->Size));
  if (!n->Mtime.empty()) text += ", modified " + n->Mtime;
  return text;
}

// Uses the error_code overload, so a working directory that is gone comes back as a failed Result
// instead of an exception.
Result<std::string> workingDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(Error("get working directory: " + ec.message(), ec));
  return cwd.string();
}

}  // namespace

Result<std::string> syncPathOf(std::string_view arg, const std::string& syncDir,
                               const std::string& cwd) {
  if (arg.empty()) return fail(Error("empty path"));
  // Normalizing works on the text alone: ".." is resolved without looking at the disk, and
  // symbolic links are not followed.
  const fs::path root = fs::path(syncDir).lexically_normal();
  if (arg.starts_with('/')) {
    // A local path inside the sync directory, else a sync path as given.
    if (auto rel = below(fs::path(arg).lexically_normal(), root)) return "/" + *rel;
    return std::string(arg);
  }
  const fs::path here = fs::path(cwd).lexically_normal();
  // With the sync directory /home/u/Quorvel, "a.txt" typed in its docs folder becomes
  // "/docs/a.txt", while typed in /home/u it becomes "/a.txt". The join is normalized before the
  // check, so "../../x" typed in docs ends as /home/u/x and is refused.
  const fs::path base = below(here, root) ? here : root;
  if (auto rel = below((base / arg).lexically_normal(), root)) return "/" + *rel;
  return fail(errorf("{} is outside the sync directory {}", arg, syncDir));
}

std::string whyText(const PathReport& r) {
  std::string text = fmt::format("Path:        {}\n", r.path);
  text += fmt::format("Here:        {}\n", r.localIsDirectory ? std::string("a directory")
                                                              : nodeText(r.local, false, "absent"));
  if (r.linksNotSynced > 0) {
    text += fmt::format("Not synced:  {} below it; 'quorvel logs --level warn' names them\n",
                        r.linksNotSynced == 1 ? std::string("1 symbolic link")
                                              : fmt::format("{} symbolic links", r.linksNotSynced));
  }
  text += fmt::format("Server:      {}\n", nodeText(r.remote, true, "absent"));
  text += fmt::format("Last synced: {}\n", nodeText(r.synced, true, "never"));
  text += fmt::format("Action:      {}\n", actionText(r.action));
  text += fmt::format("Why:         {}\n", r.reason);
  text += fmt::format("Last error:  {}\n", r.lastError.value_or("none"));
  return text;
}

Result<> Why(const Args& args) {
  const ClientConfig config = QV_TRY(LoadConfig());
  if (config.Token.empty()) return fail(Error("not logged in. Run 'quorvel login' first"));
  QV_TRY(checkSyncDir(config));
  // The command table let exactly one operand through.
  const Args operands = commandOperands(*findCommand("why"), args);
  if (operands.size() != 1) return fail(Error("'quorvel why' needs a path"));
  const std::string& arg = operands[0];
  const std::string path = QV_TRY(syncPathOf(arg, config.SyncDir, QV_TRY(workingDirectory())));
  // An absolute path outside the sync directory reads as a sync path; one
  // that names a file of this machine and none in the sync directory meant
  // that file. A sync path that climbs with ".." is the daemon's to refuse.
  std::error_code ec;
  const fs::path given(arg);
  if (arg.starts_with('/') && path == arg &&
      std::find(given.begin(), given.end(), "..") == given.end() &&
      fs::exists(fs::symlink_status(given, ec)) &&
      !fs::exists(fs::symlink_status(joinPath(config.SyncDir, arg), ec))) {
    return fail(errorf("{} is outside the sync directory {}", arg, config.SyncDir));
  }
  if (!isDaemonRunning()) return fail(noDaemonError());
  const Json answer = QV_TRY(askDaemon(OrderedJson{{"op", "why"}, {"path", path}}));
  const auto report = answer.find("report");
  if (report == answer.end()) return fail(Error("the daemon's answer has no \"report\""));
  printOut(whyText(QV_TRY_WRAP(pathReportFromJson(*report), "the daemon's report")));
  return {};
}

}  // namespace quorvel::cli
