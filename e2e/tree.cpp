/*
 * Reads file trees from disk, from the server's HTTP API and from the saved client state, reducing
 * each to a map of path to hash. On disk, a walk sorts entries into synced files, directories and
 * stray temporary files, and a file is read only when its stat data differs from the previous
 * scan. The server's folder trees are flattened recursively, and one failed request fails the
 * whole call. The last two functions work on the results: one strips the conflict marker from a
 * name, the other lists mismatches between two maps.
 */
#include "e2e/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "devserver/test_http.h"
#include "synccore/local/diff.h"
#include "synccore/state/state.h"

namespace quorvel::e2e {

namespace fs = std::filesystem;

namespace {

// The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
// 2000000005.
int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The daemon's temporary files: downloads and their records wait in the
// state directory, downloads to another file system beside their targets
// as ".quorvel-dl-<n>.tmp"; a user's file of any other such name is synced.
bool isStray(const std::string& name, bool inStateDir) {
  // In the state directory the download prefix alone is enough, whatever the ending; elsewhere the
  // name must also end in ".tmp".
  if (inStateDir) {
    return name.starts_with(".quorvel-dl-") ||
           (name.starts_with(".sync_state_") && name.ends_with(".tmp"));
  }
  return name.starts_with(".quorvel-dl-") && name.ends_with(".tmp");
}

}  // namespace

Result<std::string> hashFileContent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  Sha256 sha;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // close() may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, e));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return sha.hexDigest();
}

// Paths are cut by the length of syncDir, so it must come without a trailing slash: "/s" turns
// "/s/d/a.txt" into "/d/a.txt", while "/s/" would lose the leading slash.
LocalSnapshot LocalScanner::scan(const std::string& syncDir) {
  LocalSnapshot snapshot;
  std::map<std::string, Cached> seen;
  // The state directory is not synced, but a stray temporary file in it is
  // still a leftover.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(syncDir) / ".quorvel", ec)) {
    const std::string name = entry.path().filename().string();
    if (isStray(name, true)) snapshot.strays.push_back("/.quorvel/" + name);
  }

  fs::recursive_directory_iterator it(syncDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The iterator builds every path as syncDir + "/" + names.
    const std::string rel = p.string().substr(syncDir.size());
    // lstat describes a symbolic link itself, so a link passes neither the directory nor the
    // regular file test and its target is not hashed.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone while we looked
    if (S_ISDIR(st.st_mode)) {
      if (shouldIgnoreDir(name)) {
        it.disable_recursion_pending();
      } else {
        snapshot.dirs.insert(rel);
      }
      continue;
    }
    // Tested before the ignore rules, so that a leftover is reported even if those rules would
    // skip its name.
    if (isStray(name, false)) {
      snapshot.strays.push_back(rel);
      continue;
    }
    if (!S_ISREG(st.st_mode) || shouldIgnoreFile(name)) continue;
    // The stat data is taken before the content is read. If the file changes during the read, the
    // cached entry keeps the older times and the next scan hashes it again.
    Cached c{st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim), ""};
    auto old = cache_.find(rel);
    // ctime also catches a rewrite of equal size whose mtime was set back.
    if (old != cache_.end() && old->second.inode == c.inode && old->second.size == c.size &&
        old->second.mtimeNs == c.mtimeNs && old->second.ctimeNs == c.ctimeNs) {
      c.hash = old->second.hash;
    } else {
      auto hash = hashFileContent(p.string());
      if (!hash) continue;  // replaced or removed while we read it
      c.hash = *hash;
    }
    snapshot.files[rel] = c.hash;
    seen[rel] = std::move(c);
  }
  // Replacing the whole cache drops entries for files that are gone or could not be read, so those
  // are hashed afresh when they reappear.
  cache_ = std::move(seen);
  return snapshot;
}

namespace {

// The prefix applies only to the node's own files and is joined without a separator: "/docs" and
// "/a.txt" give "/docs/a.txt". A child starts from its own path, which is taken as complete and
// not appended to the parent's.
void collectFiles(const nlohmann::json& node, const std::string& prefix, Tree& out) {
  if (node.contains("files") && node["files"].is_array()) {
    for (const auto& f : node["files"]) {
      const std::string path = f.value("path", "");
      out[prefix + path] = f.value("hash", "");
    }
  }
  if (node.contains("children") && node["children"].is_array()) {
    for (const auto& child : node["children"]) {
      collectFiles(child, child.value("path", ""), out);
    }
  }
}

}  // namespace

Result<Tree> serverTree(const std::string& serverURL, const std::string& token) {
  devserver::testing::TestHttp http(serverURL, token);
  auto folders = http.get("/api/folders");
  if (folders.status != 200) {
    return fail(errorf("list folders: {} {}{}", folders.status, folders.error, folders.body));
  }
  const nlohmann::json list = folders.json();
  if (!list.is_array()) return fail(errorf("list folders: not a list: {}", folders.body));
  Tree out;
  for (const auto& folder : list) {
    const std::string id = folder.value("id", "");
    auto tree = http.get("/api/folders/" + id + "/tree");
    if (tree.status != 200) {
      return fail(errorf("folder tree {}: {} {}{}", id, tree.status, tree.error, tree.body));
    }
    const nlohmann::json node = tree.json();
    // Both conditions are needed: a folder named "__root__" that has a parent is treated as an
    // ordinary one and keeps its prefix.
    const bool root = folder.value("name", "") == "__root__" &&
                      (!folder.contains("parent_id") || folder.at("parent_id").is_null());
    collectFiles(node, root ? "" : node.value("path", ""), out);
  }
  return out;
}

Result<Tree> syncedTree(const std::string& syncDir) {
  // Read as the daemon reads it at start: the snapshot and the journal of
  // the changes since.
  StateStore store(syncDir);
  QV_TRY_WRAP(store.Load(), "load {}", store.path());
  const SyncState state = store.Snapshot();
  Tree out;
  if (state.SyncedTree) {
    for (const auto& [path, node] : *state.SyncedTree) {
      if (!node.IsDir) out[path] = node.Hash;
    }
  }
  return out;
}

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm"
bool isConflictTime(std::string_view t) {
  // A '0' in the shape stands for any digit and other characters must match exactly. Ranges are
  // not checked, so month 99 passes.
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (t.size() != kShape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == '0' ? !digit : t[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// Only the last marker is removed, so a copy of a copy yields the first copy, and a caller wanting
// the original must call again.
std::optional<std::string> conflictOrigin(const std::string& path) {
  // <dir>/<stem> (conflict - <who> - <time>)[ (<n>)]<ext>
  static constexpr std::string_view kOpen = " (conflict - ";
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  const size_t open = path.rfind(kOpen);
  // A marker that starts before the file name belongs to a directory and does not make this file a
  // copy.
  if (open == std::string::npos || open < nameAt) return std::nullopt;
  const size_t close = path.find(')', open);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view inner(path.data() + open + kOpen.size(), close - open - kOpen.size());
  // The 26 characters are " - " plus the 23 of the time, measured from the end so that the part
  // before may itself contain " - ". The length test comes first because the subtractions would
  // wrap on a shorter text.
  if (inner.size() < 26 || inner.substr(inner.size() - 26, 3) != " - " ||
      !isConflictTime(inner.substr(inner.size() - 23))) {
    return std::nullopt;
  }
  size_t rest = close + 1;
  // Skips a counter such as " (2)", so that "(2).txt" after the marker leaves just ".txt".
  // Brackets that are empty or hold anything but digits stay in the name.
  if (path.compare(rest, 2, " (") == 0) {
    size_t end = rest + 2;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    if (end > rest + 2 && end < path.size() && path[end] == ')') rest = end + 1;
  }
  return path.substr(0, open) + path.substr(rest);
}

std::vector<std::string> describeDifferences(
    const Tree& a, const std::string& aName, const Tree& b, const std::string& bName,
    const std::function<std::string(const std::string&)>& name) {
  std::vector<std::string> lines;
  // An optional keeps a missing path distinct from one whose hash is empty.
  auto find = [](const Tree& t, const std::string& path) -> std::optional<std::string> {
    auto it = t.find(path);
    if (it == t.end()) return std::nullopt;
    return it->second;
  };
  auto show = [&](const std::optional<std::string>& hash) {
    return hash ? name(*hash) : std::string("(absent)");
  };
  // The map serves as a sorted set, so a path present in both trees is compared once and the lines
  // come out in path order.
  std::map<std::string, bool> paths;
  for (const auto& [p, h] : a) paths[p] = true;
  for (const auto& [p, h] : b) paths[p] = true;
  for (const auto& [path, unused] : paths) {
    const auto left = find(a, path), right = find(b, path);
    if (left != right) {
      lines.push_back(fmt::format("{}: {}={} {}={}", path, aName, show(left), bName, show(right)));
    }
  }
  return lines;
}

}  // namespace quorvel::e2e
