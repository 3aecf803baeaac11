/*
 * Lists the kept versions of a file and puts one of them back. Both commands resolve their operand
 * through targetOf and read the version index, which is treated as oldest first: listings walk it
 * backwards, and number 1 is the newest version. Restore picks a record by that number and hands
 * it to restoreVersion with the path's whole history, which is needed to tell a local edit from
 * content that sync wrote. The stored version is copied, not moved, so it stays available after a
 * restore.
 */
#include "cli/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "base/syncpath.h"
#include "base/unique_fd.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/daemon_status.h"
#include "cli/output.h"
#include "cli/why.h"
#include "synccore/engine/conflict.h"

namespace quorvel::cli {

namespace {

// Milliseconds are cut to whole seconds, so 1999 shows as second 1. localtime_r fills the caller's
// tm instead of a shared static one.
std::string localTime(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string_view reasonText(VersionReason reason) {
  switch (reason) {
    case VersionReason::Download:
      return "replaced by a download from the server";
    case VersionReason::Deleted:
      return "deleted on the server";
    case VersionReason::Conflict:
      return "replaced in a conflict";
  }
  return "";
}

// The content hash of the regular file at path; none when there is none.
Result<std::optional<std::string>> fileHash(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at path fails to open and is reported as an error; it is
  // neither hashed through to its target nor taken for a missing file. Only ENOENT means that
  // there is no file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::fromErrno("open " + path, errno));
  }
  Sha256 sha;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + path, errno));
    if (n == 0) break;
    sha.update(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(sha.hexDigest());
}

// Moves the file at path aside under a free conflict name; its sync path.
Result<std::string> moveAside(const std::string& syncDir, const std::string& path) {
  const auto now = std::chrono::system_clock::now();
  // The time is taken once, so the attempts differ only in n. RENAME_NOREPLACE makes the test for
  // a free name and the move one step: a file already at the conflict name is left alone, EEXIST
  // leads to the next n, and any other error ends the search.
  for (int n = 1; n < 100; ++n) {
    const std::string copy = conflictPathAt(path, "local", now, n);
    if (::renameat2(AT_FDCWD, joinPath(syncDir, path).c_str(), AT_FDCWD,
                    joinPath(syncDir, copy).c_str(), RENAME_NOREPLACE) == 0) {
      return copy;
    }
    if (errno != EEXIST) return fail(Error::fromErrno("move aside " + path, errno));
  }
  return fail(errorf("no free conflict name for {}", path));
}

// Copies the stored version to a temporary file of the store; its path.
Result<std::string> stageCopy(const std::string& syncDir, const VersionRecord& version) {
  const std::string store = versionStoreDir(syncDir);
  const std::string stored = joinPath(store, version.stored);
  auto content = readFile(stored);
  if (!content) return fail(Error::wrap("read the kept version", content.error()));
  // The random suffix keeps two restores from writing to the same temporary file. Staging in the
  // store means the target's name never shows half-written content; the caller's rename puts the
  // finished file there in one step.
  std::mt19937 gen{std::random_device{}()};
  const std::string temp = joinPath(store, fmt::format(".restore-{:08x}", gen()));
  QV_TRY(writeFile(temp, *content, 0644));
  return temp;
}

}  // namespace

std::string versionsText(const std::string& path, const std::vector<VersionRecord>& newestFirst) {
  if (newestFirst.empty()) return fmt::format("No versions of {} are kept.\n", path);
  std::string text = fmt::format("Versions of {}, newest first:\n", path);
  for (size_t i = 0; i < newestFirst.size(); ++i) {
    const VersionRecord& r = newestFirst[i];
    text += fmt::format("  {:>3}  {}  {:>9}  {}\n", i + 1, localTime(r.timeMs),
                        formatBytes(static_cast<double>(r.size)), reasonText(r.reason));
  }
  return text;
}

// Only the newest record of a path decides: walking backwards, seen skips its older ones, so each
// path appears at most once. lstat counts a dangling link as present, and failures other than
// ENOENT do not count as deleted.
std::vector<VersionRecord> deletedVersions(const std::string& syncDir,
                                           const std::vector<VersionRecord>& all) {
  std::vector<VersionRecord> out;
  std::set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!seen.insert(it->path).second) continue;
    struct stat st;
    if (::lstat(joinPath(syncDir, it->path).c_str(), &st) != 0 && errno == ENOENT) {
      out.push_back(*it);
    }
  }
  return out;
}

// Expects all to hold this path's records only, oldest first, since all.back() is read as the
// newest. Content that already matches returns before anything on disk is touched.
Result<Restored> restoreVersion(const std::string& syncDir, const std::string& path,
                                const VersionRecord& version,
                                const std::vector<VersionRecord>& all) {
  const std::string target = joinPath(syncDir, path);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(errorf("{} is a directory now; move it away first", path));
  }
  Restored restored;
  const std::optional<std::string> current = QV_TRY(fileHash(target));
  if (current && *current == version.hash) {
    restored.alreadyThere = true;
    return restored;
  }
  if (current) {
    // What sync put there (the content the newest version gave way to) or
    // a content the store holds may go; anything else is a newer edit.
    bool kept = !all.empty() && all.back().replacedBy == *current;
    for (const VersionRecord& r : all) kept = kept || r.hash == *current;
    if (!kept) restored.keptEdit = QV_TRY(moveAside(syncDir, path));
  }
  const std::string temp = QV_TRY(stageCopy(syncDir, version));
  // The file's directory may have gone along with it, and rename does not create one.
  QV_TRY(makeDirs(joinPath(syncDir, pathDir(path)), 0755));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first because unlink may overwrite errno. The temporary file is removed for EXDEV too,
    // which is why the fallback reads the stored version again.
    const int err = errno;
    ::unlink(temp.c_str());
    if (err != EXDEV) return fail(Error::fromErrno("restore " + path, err));
    // The file's directory is on another file system than the store.
    auto content = QV_TRY(readFile(joinPath(versionStoreDir(syncDir), version.stored)));
    QV_TRY(writeFileAtomic(target, content, {.newFileMode = 0644}));
  }
  return restored;
}

namespace {

// The sync directory from the configuration, and the sync path of the
// command's operand (empty without one).
struct Target {
  std::string syncDir;
  std::string path;
};
// An operand is resolved against the working directory, which is asked for only when there is one.
// Without an operand path stays empty, and the callers test for that.
Result<Target> targetOf(const char* command, const Args& args) {
  const ClientConfig config = QV_TRY(LoadConfig());
  QV_TRY(checkSyncDir(config));
  Target t{.syncDir = config.SyncDir};
  const Args operands = commandOperands(*findCommand(command), args);
  if (operands.empty()) return t;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error("get working directory: " + ec.message(), ec));
  t.path = QV_TRY(syncPathOf(operands[0], config.SyncDir, cwd.string()));
  // "/" is the sync directory itself, and a ".." segment could lead joinPath out of it. Only whole
  // segments match, so a name such as "/..notes" passes.
  if (t.path == "/" || t.path.find("/../") != std::string::npos || t.path.ends_with("/..")) {
    return fail(errorf("{} names no file in the sync directory {}", operands[0], config.SyncDir));
  }
  return t;
}

// erase_if keeps the remaining records in index order, on which the version numbers and all.back()
// in restoreVersion depend.
Result<std::vector<VersionRecord>> versionsOf(const std::string& syncDir, const std::string& path) {
  std::vector<VersionRecord> all = QV_TRY(readVersionIndex(syncDir));
  std::erase_if(all, [&](const VersionRecord& r) { return r.path != path; });
  return all;
}

bool given(const Args& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

Result<> Versions(const Args& args) {
  const Target t = QV_TRY(targetOf("versions", args));
  const std::string& syncDir = t.syncDir;
  const std::string& path = t.path;
  const bool deleted = given(args, "--deleted");
  // True in both wrong cases: --deleted together with a path (true == true), and neither of them
  // (false == false).
  if (deleted == !path.empty()) {
    return fail(Error("'quorvel versions' needs a path or --deleted, not both"));
  }
  if (deleted) {
    const auto gone = deletedVersions(syncDir, QV_TRY(readVersionIndex(syncDir)));
    if (gone.empty()) {
      printOut("No deleted files are kept as versions.\n");
      return {};
    }
    std::string text = "Files whose only copy is a version, newest first:\n";
    for (const VersionRecord& r : gone) {
      text += fmt::format("  {}  {:>9}  {}\n", localTime(r.timeMs),
                          formatBytes(static_cast<double>(r.size)), r.path);
    }
    printOut(text);
    return {};
  }
  std::vector<VersionRecord> versions = QV_TRY(versionsOf(syncDir, path));
  // Puts the newest first, so that versionsText's row numbers are the ones Restore accepts.
  std::reverse(versions.begin(), versions.end());
  printOut(versionsText(path, versions));
  return {};
}

Result<> Restore(const Args& args) {
  const Target t = QV_TRY(targetOf("restore", args));
  const std::string& syncDir = t.syncDir;
  const std::string& path = t.path;
  if (path.empty()) return fail(Error("'quorvel restore' needs a path"));
  size_t number = 1;
  for (const GivenOption& o : parseCommandArgs(*findCommand("restore"), args).options) {
    if (o.option->name != "--version") continue;
    const std::string& v = o.value;
    // The checks run before std::stoul, which throws on text without a number; six digits at most
    // also keep the value in range. Zero is refused because numbering starts at 1.
    if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), ::isdigit) ||
        std::stoul(v) == 0) {
      return fail(errorf("invalid --version \"{}\": give the number 'quorvel versions' shows", v));
    }
    number = std::stoul(v);
  }
  const std::vector<VersionRecord> versions = QV_TRY(versionsOf(syncDir, path));
  if (versions.empty()) return fail(errorf("no versions of {} are kept", path));
  if (number > versions.size()) {
    return fail(errorf("{} has {} version{}: choose --version 1 to {}", path, versions.size(),
                       versions.size() == 1 ? "" : "s", versions.size()));
  }
  // Counts back from the end: of three versions, number 1 is index 2, the newest, and number 3 is
  // index 0. The range checks above keep the index valid.
  const VersionRecord& chosen = versions[versions.size() - number];
  const Restored done = QV_TRY(restoreVersion(syncDir, path, chosen, versions));
  if (done.alreadyThere) {
    printOut(fmt::format("{} already holds version {}.\n", path, number));
    return {};
  }
  std::string text;
  if (!done.keptEdit.empty()) {
    text += fmt::format("Your newer edit of {} is kept as {}.\n", path, done.keptEdit);
  }
  text += fmt::format("Restored {} as it was at {}.\n", path, localTime(chosen.timeMs));
  printOut(text);
  return {};
}

}  // namespace quorvel::cli
