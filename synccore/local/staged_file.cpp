#include "synccore/local/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include "base/fileutil.h"
#include "synccore/local/diff.h"

namespace quorvel {

namespace {

uint32_t random32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// The process's umask, read without changing it (umask() would change it for
// every thread for a moment). The daemon never changes its umask, so it is
// read once.
mode_t processUmask() {
  static const mode_t mask = [] {
    auto status = readFile("/proc/self/status");
    if (status) {
      const auto at = status->find("\nUmask:");
      if (at != std::string::npos) {
        return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8) & 0777);
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

mode_t newFileMode() {
  return kNewFileMode & ~processUmask();
}

void removeLeftoversIn(LocalDir& dir, const std::string& syncPath,
                       std::vector<std::string>& removed) {
  auto entries = dir.entries();
  if (!entries) return;
  for (const LocalDir::Entry& e : *entries) {
    if (e.kind == LocalDir::Kind::Directory) {
      if (shouldIgnoreDir(e.name)) continue;
      if (auto child = dir.openChild(e.name)) {
        removeLeftoversIn(*child, childSyncPath(syncPath, e.name), removed);
      }
      continue;
    }
    if (!isDownloadTempName(e.name)) continue;
    struct stat st;
    if (::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.fd(), e.name.c_str(), 0) == 0) {
      removed.push_back(childSyncPath(syncPath, e.name));
    }
  }
}

}  // namespace

std::vector<std::string> removeLeftoverDownloads(const std::string& syncDir) {
  std::vector<std::string> removed;
  if (auto root = LocalDir::open(syncDir)) removeLeftoversIn(*root, "/", removed);
  return removed;
}

Error localEditError(std::string_view syncPath) {
  return errorf("{} changed locally since it was last synced; left in place", syncPath);
}

Result<> checkUnchanged(const ContainedDir& dir, const std::string& name,
                        const std::vector<std::string>& allowed, std::string_view syncPath) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("stat " + joinPath(dir.path(), name), errno));
  }
  FileHasher hasher;
  auto hash = hasher.hashAt(dir.fd(), name, dir.path());
  if (!hash) return fail(wrapf(std::move(hash).error(), "check local file {}", syncPath));
  if (std::find(allowed.begin(), allowed.end(), *hash) != allowed.end()) return {};
  return fail(localEditError(syncPath));
}

Result<StagedFile> StagedFile::create(ContainedDir dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(kDownloadTempPrefix) + std::to_string(random32());
    const int fd = ::openat(dir.fd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return StagedFile(std::move(dir), UniqueFd(fd), std::move(name));
    if (errno != EEXIST) {
      return fail(Error::fromErrno("create temp file in " + dir.path(), errno));
    }
  }
  return fail(errorf("create temp file in {}: no free name", dir.path()));
}

StagedFile::StagedFile(ContainedDir dir, UniqueFd fd, std::string tempName)
    : dir_(std::move(dir)),
      fd_(std::move(fd)),
      tempName_(std::move(tempName)),
      sha_(std::make_unique<Sha256>()) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      tempName_(std::exchange(other.tempName_, {})),
      sha_(std::move(other.sha_)),
      digest_(std::move(other.digest_)) {}

StagedFile::~StagedFile() {
  fd_.reset();
  if (!tempName_.empty()) ::unlinkat(dir_.fd(), tempName_.c_str(), 0);
}

Result<> StagedFile::write(std::string_view piece) {
  sha_->update(piece);
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + joinPath(dir_.path(), tempName_), errno));
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> StagedFile::finish(const std::string& expectedHash, std::string_view syncPath) {
  digest_ = sha_->hexDigest();
  if (digest_ != expectedHash) {
    return fail(Error(
        fmt::format("hash mismatch for {}: expected {}, got {}", syncPath, expectedHash, digest_),
        make_error_code(Errc::hash_mismatch)));
  }
  // On disk before it gets its name: after a crash the name holds either the
  // old content or the whole new one, never an empty or partial file that
  // the next scan would take for a local edit.
  if (::fsync(fd_.get()) != 0) {
    return fail(Error::fromErrno("sync " + joinPath(dir_.path(), tempName_), errno));
  }
  return {};
}

Result<> StagedFile::replace(const std::string& name, const std::vector<std::string>& allowed,
                             std::string_view syncPath, DirFlush flush) {
  std::vector<std::string> replaceable = allowed;
  replaceable.push_back(digest_);
  QV_TRY(checkUnchanged(dir_, name, replaceable, syncPath));

  mode_t mode = newFileMode();
  struct stat st;
  if (::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  const std::string tempPath = joinPath(dir_.path(), tempName_);
  if (::fchmod(fd_.get(), mode) != 0) return fail(Error::fromErrno("chmod " + tempPath, errno));
  if (::renameat(dir_.fd(), tempName_.c_str(), dir_.fd(), name.c_str()) != 0) {
    return fail(Error::fromErrno(fmt::format("rename {} {}", tempPath, joinPath(dir_.path(), name)),
                                 errno));
  }
  return placed(flush);
}

Result<StagedFile::Placed> StagedFile::placeNew(const std::string& name,
                                                const std::string& expectedHash) {
  const std::string tempPath = joinPath(dir_.path(), tempName_);
  const std::string target = joinPath(dir_.path(), name);
  if (::fchmod(fd_.get(), newFileMode()) != 0) {
    return fail(Error::fromErrno("chmod " + tempPath, errno));
  }
  int rc = ::renameat2(dir_.fd(), tempName_.c_str(), dir_.fd(), name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link refuses an existing name
    // just as well.
    rc = ::linkat(dir_.fd(), tempName_.c_str(), dir_.fd(), name.c_str(), 0);
    if (rc == 0) ::unlinkat(dir_.fd(), tempName_.c_str(), 0);
  }
  if (rc == 0) {
    QV_TRY(placed());
    return Placed::Written;
  }
  if (errno != EEXIST) {
    return fail(Error::fromErrno(fmt::format("rename {} {}", tempPath, target), errno));
  }
  struct stat st;
  if (::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    FileHasher hasher;
    auto hash = hasher.hashAt(dir_.fd(), name, dir_.path());
    if (hash && *hash == expectedHash) return Placed::AlreadyThere;
  }
  return Placed::Occupied;
}

Result<> StagedFile::placed(DirFlush flush) {
  tempName_.clear();
  fd_.reset();
  if (flush == DirFlush::Now && ::fsync(dir_.fd()) != 0) {
    return fail(Error::fromErrno("sync " + dir_.path(), errno));
  }
  return {};
}

void flushDirectories(const std::string& syncDir, const std::set<std::string>& relDirs) {
  for (const std::string& relDir : relDirs) {
    auto dir = ContainedDir::open(syncDir, relDir, ContainedDir::Missing::Fail, "/" + relDir);
    if (dir) ::fsync(dir->fd());
  }
}

Result<StagedFile> stageContent(const std::string& syncDir, const std::string& relDir,
                                const std::string& expectedHash, std::string_view syncPath,
                                const ContentProducer& produce) {
  std::optional<StagedFile> staged;
  auto ensure = [&]() -> Result<> {
    if (staged) return {};
    ContainedDir dir =
        QV_TRY(ContainedDir::open(syncDir, relDir, ContainedDir::Missing::Create, syncPath));
    staged.emplace(QV_TRY(StagedFile::create(std::move(dir))));
    return {};
  };
  QV_TRY(produce([&](std::string_view piece) -> Result<> {
    QV_TRY(ensure());
    return staged->write(piece);
  }));
  QV_TRY(ensure());
  QV_TRY(staged->finish(expectedHash, syncPath));
  return std::move(*staged);
}

}  // namespace quorvel
