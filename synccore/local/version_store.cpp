/*
 * Gives a file that is about to lose its name a second one in the store and describes it in the
 * index. A keep loads the index on first use, links or copies the file, appends its line, then
 * prunes from the oldest end. The Locked methods expect mu_ to be held, and pruning needs the
 * total and bound that loading sets. A stored file is made before its line and removed after it,
 * so a process stopped in between leaves an unlisted file, not a line without content.
 */
#include "synccore/local/version_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace quorvel {

namespace {

constexpr std::string_view kIndexName = "index.jsonl";

// A new reason must be added to this list as well as to versionReasonName, or parseLine drops the
// lines that carry it.
std::optional<VersionReason> reasonOf(std::string_view word) {
  for (VersionReason r :
       {VersionReason::Download, VersionReason::Deleted, VersionReason::Conflict}) {
    if (versionReasonName(r) == word) return r;
  }
  return std::nullopt;
}

std::string indexLine(const VersionRecord& r) {
  OrderedJson j;
  j["path"] = r.path;
  j["stored"] = r.stored;
  j["time"] = r.timeMs;
  j["size"] = r.size;
  j["hash"] = r.hash;
  j["reason"] = std::string(versionReasonName(r.reason));
  j["replaced_by"] = r.replacedBy;
  return json::dumpCompact(j) + "\n";
}

std::optional<VersionRecord> parseLine(std::string_view line) {
  auto j = json::parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  VersionRecord r;
  std::string reason;
  if (!json::read(*j, "path", r.path) || !json::read(*j, "stored", r.stored) ||
      !json::read(*j, "time", r.timeMs) || !json::read(*j, "size", r.size) ||
      !json::read(*j, "hash", r.hash) || !json::read(*j, "reason", reason) ||
      !json::read(*j, "replaced_by", r.replacedBy)) {
    return std::nullopt;
  }
  auto why = reasonOf(reason);
  // A stored name is a plain name in the store, never a path.
  if (!why || r.path.empty() || r.stored.empty() || r.stored.find('/') != std::string::npos ||
      r.stored.starts_with('.')) {
    return std::nullopt;
  }
  r.reason = *why;
  return r;
}

// Copies the regular file name of dirFd to a new file at dest (another file
// system than the sync directory's, where no link reaches).
Result<> copyInto(int dirFd, const std::string& name, const std::string& dest) {
  // If the name has become a symbolic link since keep() looked at it, O_NOFOLLOW makes this fail
  // instead of copying the link's target.
  UniqueFd in(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fail(Error::fromErrno("open " + name, errno));
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(Error::fromErrno("create " + dest, errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + name, errno));
    if (n == 0) return {};
    QV_TRY(writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dest));
  }
}

}  // namespace

std::string_view versionReasonName(VersionReason reason) {
  switch (reason) {
    case VersionReason::Download:
      return "download";
    case VersionReason::Deleted:
      return "deleted";
    case VersionReason::Conflict:
      return "conflict";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "download";
}

std::string versionStoreDir(const std::string& syncDir) {
  return joinPath(syncDir, ".quorvel/versions");
}

Result<std::vector<VersionRecord>> readVersionIndex(const std::string& syncDir) {
  auto text = readFile(joinPath(versionStoreDir(syncDir), std::string(kIndexName)));
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return std::vector<VersionRecord>{};
    return fail(std::move(text).error());
  }
  std::vector<VersionRecord> out;
  // A last line without its line break is still being written, or was cut
  // short.
  for (std::string_view line : completeLines(*text)) {
    if (auto r = parseLine(line)) out.push_back(std::move(*r));
  }
  return out;
}

VersionStore::VersionStore(std::string syncDir, VersionLimits limits, Clock& clock)
    : syncDir_(std::move(syncDir)),
      dir_(versionStoreDir(syncDir_)),
      limits_(limits),
      clock_(clock) {}

// Needs dir_ to exist, or statvfs fails and the cap applies. On a file system of 20 GiB the bound
// is 2 GiB; from 50 GiB up it is the cap of 5 GiB.
int64_t VersionStore::byteBoundLocked() const {
  if (limits_.maxBytes) return *limits_.maxBytes;
  struct statvfs vfs;
  if (::statvfs(dir_.c_str(), &vfs) != 0) return kDefaultVersionsCap;
  const auto fsBytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  return std::min(fsBytes / 10, kDefaultVersionsCap);
}

// The directory is made before byteBoundLocked measures its file system. loaded_ is set last, so
// after a failure the next call starts over. The bound is measured once and stays the same for the
// life of the store object.
Result<> VersionStore::loadLocked() {
  if (loaded_) return {};
  QV_TRY(makeDirs(dir_, 0700));
  records_ = QV_TRY(readVersionIndex(syncDir_));
  total_ = 0;
  for (const VersionRecord& r : records_) total_ += r.size;
  bound_ = byteBoundLocked();
  loaded_ = true;
  return {};
}

// Makes the store directory too if it is missing, through loadLocked. The caller gets a copy,
// which later keeps do not change.
Result<std::vector<VersionRecord>> VersionStore::records() {
  std::lock_guard lock(mu_);
  QV_TRY(loadLocked());
  return records_;
}

Result<> VersionStore::keep(const ContainedDir& dir, const std::string& name,
                            std::string_view syncPath, std::string_view hash,
                            std::string_view replacedBy, VersionReason reason) {
  // Comes before anything touches the disk, so a store that is off does not even make its
  // directory.
  if (!enabled()) return {};
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  std::lock_guard lock(mu_);
  QV_TRY(loadLocked());
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
          .count();
  thread_local std::mt19937 gen{std::random_device{}()};
  VersionRecord r{.path = std::string(syncPath),
                  .timeMs = nowMs,
                  .size = static_cast<int64_t>(st.st_size),
                  .hash = std::string(hash),
                  .reason = reason,
                  .replacedBy = std::string(replacedBy)};
  for (int attempt = 0;; ++attempt) {
    // At 1728000000000 ms a name looks like "1728000000000-0000002a": no slash and no leading dot,
    // as parseLine demands. A name already taken is drawn again, up to 100 times, before EEXIST
    // counts as a failure.
    r.stored = fmt::format("{}-{:08x}", nowMs, static_cast<uint32_t>(gen()));
    const std::string dest = joinPath(dir_, r.stored);
    // Both names then share one inode, so the version keeps the old content only if the new
    // content arrives by a rename, not by writing into the file.
    if (::linkat(dir.fd(), name.c_str(), AT_FDCWD, dest.c_str(), 0) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == ENOENT) return {};  // gone meanwhile: nothing to keep
    // Only these go on to a copy: another file system, links not permitted, or too many links to
    // the file already.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
      return fail(Error::fromErrno(fmt::format("keep a version of {}", syncPath), errno));
    }
    // No link reaches the store: a copy.
    if (auto copied = copyInto(dir.fd(), name, dest); !copied) {
      ::unlink(dest.c_str());
      return fail(std::move(copied).error());
    }
    break;
  }
  // Pruning finds stored files through their records alone, so a file whose line could not be
  // written is removed at once.
  if (auto appended = appendToFile(joinPath(dir_, std::string(kIndexName)), indexLine(r), 0600);
      !appended) {
    ::unlink(joinPath(dir_, r.stored).c_str());
    return fail(std::move(appended).error());
  }
  total_ += r.size;
  records_.push_back(std::move(r));
  return pruneLocked();
}

// Drops records from the front until the first one that is young enough with the rest within the
// bound. With a bound of 10 and three versions of 4 bytes, the total of 12 costs the first and
// leaves 8. A version larger than the bound goes too, even the one just kept.
Result<> VersionStore::pruneLocked() {
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
          .count();
  const int64_t oldestKept =
      nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(limits_.maxAge).count();
  // Oldest first: the records are in the order they were kept.
  size_t drop = 0;
  // Counted in a local, so that a failed index write leaves total_ and records_ as they were and
  // the next keep tries again.
  int64_t total = total_;
  while (drop < records_.size() && (records_[drop].timeMs < oldestKept || total > bound_)) {
    total -= records_[drop].size;
    ++drop;
  }
  if (drop == 0) return {};
  std::string text;
  for (size_t i = drop; i < records_.size(); ++i) text += indexLine(records_[i]);
  // The index goes first: a version it no longer names is only a leftover.
  QV_TRY(writeFileAtomic(joinPath(dir_, std::string(kIndexName)), text));
  for (size_t i = 0; i < drop; ++i) ::unlink(joinPath(dir_, records_[i].stored).c_str());
  records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(drop));
  total_ = total;
  return {};
}

}  // namespace quorvel
