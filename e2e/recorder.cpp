/*
 * Makes the test's changes in the clients' directories and keeps book on which versions, pairs of
 * sync path and content hash, must still be found afterwards. A change hashes what is on disk
 * before it touches it, strikes those versions from owed_, and enters the new ones. Writes and
 * renames draw from one counter, seq_, so a directory's rename can be applied to just the versions
 * that are older than it. The helpers ending in Locked expect mu_ to be held; the public methods
 * take it and do not call one another.
 */
#include "e2e/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "base/ignore_rules.h"
#include "e2e/cluster.h"
#include "e2e/tree.h"

namespace quorvel::e2e {

namespace fs = std::filesystem;

namespace {

// Short text is shown with its newlines as bars, so "before\n" becomes 'before|' and stays on one
// journal line.
std::string readableLabel(std::string_view content) {
  const bool printable = std::all_of(content.begin(), content.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as unprintable.
    return static_cast<unsigned char>(c) >= 0x20 || c == '\n';
  });
  if (content.size() <= 24 && printable) {
    std::string shown(content);
    std::replace(shown.begin(), shown.end(), '\n', '|');
    return "'" + shown + "'";
  }
  return fmt::format("<{} bytes {}>", content.size(), shortHash(sha256Hex(content)));
}

// Every regular file at or below a local path, as (sync path, local path).
std::vector<std::pair<std::string, std::string>> filesBelow(const Client& client,
                                                            const std::string& syncPath) {
  std::vector<std::pair<std::string, std::string>> out;
  const fs::path top = client.local(syncPath);
  std::error_code ec;
  const auto status = fs::symlink_status(top, ec);
  // A path that does not exist gives an empty list, so writing a new file supersedes nothing.
  if (ec) return out;
  if (fs::is_regular_file(status)) {
    out.emplace_back(syncPath, top.string());
  } else if (fs::is_directory(status)) {
    // Only what the daemon syncs: a download under way in the directory
    // is the daemon's temporary file, not a version of the user's.
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        if (shouldIgnoreDir(name)) it.disable_recursion_pending();
      } else if (it->is_regular_file(ec) && !shouldIgnoreFile(name)) {
        out.emplace_back(it->path().string().substr(client.syncDir().size()), it->path().string());
      }
    }
  }
  return out;
}

}  // namespace

// Follows v through the directory renames made after it was written. With /g2/f0.txt written at 5,
// /g2 renamed to /g9 at 8 and /g9 to /g10 at 12, the result is /g2/f0.txt, /g9/f0.txt and
// /g10/f0.txt. With before set, the versions it was moved from are followed as well.
std::vector<std::string> Recorder::placesLocked(const Version& v, bool before) const {
  std::vector<std::string> places;
  const auto add = [&](std::string p) {
    if (std::find(places.begin(), places.end(), p) == places.end()) places.push_back(std::move(p));
  };
  // A file renamed away and back makes movedFrom_ a circle; without this set the loop would not
  // end.
  std::set<Version> seen;
  for (std::vector<Version> todo{v}; !todo.empty();) {
    const Version u = todo.back();
    todo.pop_back();
    if (!seen.insert(u).second) continue;
    const auto w = written_.find(u);
    // A version that was never recorded counts as older than every rename.
    const uint64_t since = w != written_.end() ? w->second : 0;
    const size_t first = places.size();
    add(u.first);
    for (const DirectoryRename& r : renames_) {
      // Files moved by a directory's rename carry that rename's own number, so it is not applied
      // to them a second time.
      if (r.seq <= since) continue;
      // n is fixed before the loop because add() makes places grow; the next rename sees the
      // additions, which is how chains are followed.
      for (size_t i = first, n = places.size(); i < n; ++i) {
        if (places[i].starts_with(r.from + "/")) add(r.to + places[i].substr(r.from.size()));
      }
    }
    if (auto m = movedFrom_.find(u); before && m != movedFrom_.end()) todo.push_back(m->second);
  }
  return places;
}

void Recorder::supersedeVersionLocked(const std::string& path, const std::string& hash) {
  // A conflict copy holds a version written at its origin: the user who
  // changes, deletes or moves the copy has replaced that version there too.
  std::vector<std::string> paths;
  // The origin of a copy may itself be a conflict copy, so the walk goes on until there is no
  // origin left.
  for (std::optional<std::string> p = path; p; p = conflictOrigin(*p)) paths.push_back(*p);
  for (const std::string& p : paths) {
    owed_.erase({p, hash});
    superseded_.insert({p, hash});
  }
  // The user who changes a version where a directory's rename may have
  // taken it has replaced it under either name; it may still be found at
  // its own path (the daemon may have put it in both places).
  if (renames_.empty()) return;
  for (auto it = owed_.begin(); it != owed_.end();) {
    // Comparing the hash first spares the search for versions with other content.
    const auto places = it->second == hash ? placesLocked(*it, false) : std::vector<std::string>{};
    const bool there = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
      return std::find(places.begin(), places.end(), p) != places.end();
    });
    it = there ? owed_.erase(it) : std::next(it);
  }
}

// Must run before the change, since it reads the files as they are now. That may be content the
// daemon downloaded rather than what was last written here. A file that cannot be read is passed
// over.
void Recorder::supersedeLocked(const Client& client, const std::string& path) {
  for (const auto& [syncPath, localPath] : filesBelow(client, path)) {
    auto hash = hashFileContent(localPath);
    if (hash) supersedeVersionLocked(syncPath, *hash);
  }
}

void Recorder::addLocked(const Client& client, const std::string& path, const std::string& hash,
                         std::string label, const std::string& what) {
  const Version v{path, hash};
  owed_.insert(v);
  // emplace keeps an existing number: content written again at the same path still counts from its
  // first write, so the renames in between keep applying to it.
  written_.emplace(v, ++seq_);
  // Writing old content back makes that version current again.
  superseded_.erase(v);
  names_.emplace(hash, label);
  journal_.push_back(fmt::format("{}: {} {} {}", client.name(), what, path, names_[hash]));
}

Result<> Recorder::write(const Client& client, const std::string& path, std::string_view content) {
  std::lock_guard lock(mu_);
  const std::string local = client.local(path);
  QV_TRY(makeDirs(parentDir(local), 0755));
  // Before the write: afterwards the file would hold the new content, and its hash would be the
  // one struck.
  supersedeLocked(client, path);
  QV_TRY(writeFile(local, content, 0644));
  addLocked(client, path, sha256Hex(content), readableLabel(content), "write");
  return {};
}

// Hashes while it writes, so memory use stays near one piece whatever the size. The pattern must
// not be empty, or the piece would never fill. A pattern of 27 bytes gives a piece of 1048599
// bytes; 200 MiB is then 199 pieces and a last one of 1043999 bytes.
Result<> Recorder::writePattern(const Client& client, const std::string& path, int64_t size,
                                std::string_view pattern) {
  std::lock_guard lock(mu_);
  const std::string local = client.local(path);
  QV_TRY(makeDirs(parentDir(local), 0755));
  supersedeLocked(client, path);
  // One piece of whole patterns, about 1 MiB, written over and over.
  std::string piece;
  while (piece.size() < (1 << 20)) piece += pattern;
  const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open " + local, errno));
  Sha256 sha;
  for (int64_t left = size; left > 0;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
      // Saved first, because close() may change errno.
      const int e = errno;
      ::close(fd);
      return fail(Error::fromErrno("write " + local, e));
    }
    sha.update(piece.data(), n);
    left -= static_cast<int64_t>(n);
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + local, errno));
  const std::string hash = sha.hexDigest();
  addLocked(client, path, hash, fmt::format("<{} bytes {}>", size, shortHash(hash)), "write");
  return {};
}

Result<> Recorder::remove(const Client& client, const std::string& path) {
  std::lock_guard lock(mu_);
  supersedeLocked(client, path);
  std::error_code ec;
  // A path that is already gone removes nothing and still counts as success.
  if (fs::remove_all(client.local(path), ec) == static_cast<std::uintmax_t>(-1) || ec) {
    return fail(Error(fmt::format("remove {}: {}", client.local(path), ec.message())));
  }
  journal_.push_back(fmt::format("{}: remove {}", client.name(), path));
  return {};
}

// Only the journal notes it, as versions exist for files alone.
Result<> Recorder::mkdir(const Client& client, const std::string& path) {
  std::lock_guard lock(mu_);
  QV_TRY(makeDirs(client.local(path), 0755));
  journal_.push_back(fmt::format("{}: mkdir {}", client.name(), path));
  return {};
}

Result<> Recorder::rename(const Client& client, const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // (old path, new path, hash) of every file that moves.
  struct Move {
    std::string from, to, hash;
  };
  std::vector<Move> moves;
  for (const auto& [syncPath, localPath] : filesBelow(client, from)) {
    auto hash = hashFileContent(localPath);
    // The part below from is kept: /g2/sub/f.txt moved from /g2 to /g9 becomes /g9/sub/f.txt. For
    // a single file that part is empty.
    if (hash) moves.push_back({syncPath, to + syncPath.substr(from.size()), *hash});
  }
  std::error_code ec;
  // Asked before the rename, while the old path still exists.
  const bool directory = fs::is_directory(fs::symlink_status(client.local(from), ec));
  QV_TRY(makeDirs(parentDir(client.local(to)), 0755));
  if (::rename(client.local(from).c_str(), client.local(to).c_str()) != 0) {
    return fail(Error::fromErrno(fmt::format("rename {} to {}", from, to), errno));
  }
  journal_.push_back(fmt::format("{}: rename {} -> {}", client.name(), from, to));
  const uint64_t seq = ++seq_;
  // Runs only once the rename has succeeded, and for all files before any new version is entered.
  // Moving a conflict copy onto its origin strikes the origin's entry for that hash, which the
  // next loop must then owe anew.
  for (const Move& m : moves) supersedeVersionLocked(m.from, m.hash);
  for (const Move& m : moves) {
    owed_.insert({m.to, m.hash});
    written_.emplace(Version{m.to, m.hash}, seq);
    movedFrom_.emplace(Version{m.to, m.hash}, Version{m.from, m.hash});
    superseded_.erase({m.to, m.hash});
    // Content that already has a readable label keeps it.
    names_.emplace(m.hash, shortHash(m.hash));
  }
  // Single files need no entry here; movedFrom_ links their old and new paths.
  if (directory) renames_.push_back({seq, from, to});
  return {};
}

std::set<Version> Recorder::owed() const {
  std::lock_guard lock(mu_);
  return owed_;
}

std::vector<std::string> Recorder::places(const Version& v) const {
  std::lock_guard lock(mu_);
  return placesLocked(v, true);
}

// True if this content was written at this path, or at one from which later directory renames may
// have taken it here. Superseded versions count too, since written_ keeps them.
bool Recorder::mayBeAt(const Version& found) const {
  std::lock_guard lock(mu_);
  if (written_.contains(found)) return true;
  if (renames_.empty()) return false;
  for (const auto& [v, seq] : written_) {
    if (v.second != found.second) continue;
    const auto places = placesLocked(v, false);
    if (std::find(places.begin(), places.end(), found.first) != places.end()) return true;
  }
  return false;
}

// Answers for the exact pair: a version that left owed_ only because a directory's rename may have
// moved it is not marked under its own path.
bool Recorder::superseded(const Version& v) const {
  std::lock_guard lock(mu_);
  return superseded_.contains(v);
}

std::string Recorder::nameOf(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(hash);
  return it != names_.end() ? it->second : shortHash(hash);
}

std::vector<std::string> Recorder::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

}  // namespace quorvel::e2e
