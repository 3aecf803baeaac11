// Moves and local copies: content that this device holds already is
// placed from the sync directory, and a file moved here is registered on
// the server by its content, never sent or fetched again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileutil.h"
#include "base/syncpath.h"
#include "base/unique_fd.h"
#include "synccore/engine/executor.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/diff.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

constexpr size_t kCopyPiece = 1 << 20;

Error changedSource(const DiffEntry& d) {
  return errorf("{} no longer holds the content of {}", d.Source, d.Path);
}

}  // namespace

Result<FileStamp> Executor::verifySource(const ContainedDir& dir, const std::string& name,
                                         const DiffEntry& d) const {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::fromErrno("stat " + joinPath(dir.path(), name), errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(changedSource(d));
  const FileStamp stamp = stampOf(st);
  if (hashes_) {
    if (auto known = hashes_->Lookup(d.Source, stamp)) {
      if (*known != d.RemoteHash) return fail(changedSource(d));
      return stamp;
    }
  }
  FileHasher hasher;
  const std::string hash = QV_TRY(hasher.hashAt(dir.fd(), name, dir.path()));
  if (hash != d.RemoteHash) return fail(changedSource(d));
  return stamp;
}

Result<> Executor::moveLocalFile(const DiffEntry& d) {
  const SyncTarget from = QV_TRY(resolveSyncTarget(syncDir_, d.Source));
  const SyncTarget to = QV_TRY(resolveSyncTarget(syncDir_, d.Path));
  ContainedDir fromDir =
      QV_TRY(ContainedDir::open(syncDir_, from.relDir, ContainedDir::Missing::Fail, d.Source));
  QV_TRY(verifySource(fromDir, from.name, d));
  ContainedDir toDir =
      QV_TRY(ContainedDir::open(syncDir_, to.relDir, ContainedDir::Missing::Create, d.Path));
  std::vector<std::string> allowed = lastSyncedHashes(d.Path);
  allowed.push_back(d.RemoteHash);
  QV_TRY(checkUnchanged(toDir, to.name, allowed, d.Path));
  // Both names as they stand now: a directory the user moved meanwhile
  // sends the move back to be decided anew.
  QV_TRY(fromDir.checkInPlace(d.Source));
  QV_TRY(toDir.checkInPlace(d.Path));
  if (::renameat(fromDir.fd(), from.name.c_str(), toDir.fd(), to.name.c_str()) != 0) {
    return fail(Error::fromErrno(fmt::format("move {} to {}", d.Source, d.Path), errno));
  }
  // The new name first: until it is on disk the old one must not go.
  ::fsync(toDir.fd());
  ::fsync(fromDir.fd());
  struct stat st;
  std::optional<FileStamp> stamp;
  if (::fstatat(toDir.fd(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) stamp = stampOf(st);
  notePlaced(d.Path, stamp, d.RemoteHash);
  noteVacated(d.Source);
  log::info("file moved locally", {{"module", "sync"}, {"path", d.Path}, {"from", d.Source}});
  return {};
}

Result<> Executor::copyLocalFile(const DiffEntry& d) {
  const SyncTarget from = QV_TRY(resolveSyncTarget(syncDir_, d.Source));
  const SyncTarget to = QV_TRY(resolveSyncTarget(syncDir_, d.Path));
  ContainedDir fromDir =
      QV_TRY(ContainedDir::open(syncDir_, from.relDir, ContainedDir::Missing::Fail, d.Source));
  UniqueFd fd(::openat(fromDir.fd(), from.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(Error::fromErrno("open " + from.localPath, errno));
  // The staged copy is hashed as it is written: content that is not the
  // one asked for never takes the name.
  StagedFile staged = QV_TRY(stageContent(
      syncDir_, to.relDir, d.RemoteHash, d.Path,
      [&](const http::BodySink& sink) -> Result<> {
        std::string piece(kCopyPiece, '\0');
        for (;;) {
          const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(Error::fromErrno("read " + from.localPath, errno));
          if (n == 0) return {};
          QV_TRY(sink(std::string_view(piece.data(), static_cast<size_t>(n))));
        }
      },
      announcedSize(d)));
  QV_TRY(staged.replace(to.name, lastSyncedHashes(d.Path), d.Path, StagedFile::DirFlush::Now,
                        keeperFor(VersionReason::Download)));
  notePlaced(d.Path, staged.placedStamp(), d.RemoteHash);
  log::info("file copied locally", {{"module", "sync"}, {"path", d.Path}, {"from", d.Source}});
  return {};
}

void Executor::registerMove(const DiffEntry& upload, const DiffEntry& deletion, PlanOutcome& out) {
  // The new name holds the content on the server before the old one goes,
  // so that no moment leaves the server without it.
  auto stored = uploadFile(upload);
  if (!stored) {
    const bool changed = stored.error().is(Errc::remote_changed);
    if (changed) {
      log::info("remote changed meanwhile", {{"module", "sync"}, {"path", upload.Path}});
      out.remoteChanged(upload);
    } else {
      if (out.logFailures) log::printf("Error syncing {}: {}", upload.Path, stored.error());
      out.failed(upload, stored.error());
    }
    // The old name waits for the new one.
    out.failed(deletion,
               Error(fmt::format("{} waits for its move to {}", deletion.Path, upload.Path)));
    return;
  }
  out.done(upload, *stored);
  log::info("file moved", {{"module", "sync"}, {"path", upload.Path}, {"from", deletion.Path}});
  runLogged(deletion, out);
}

}  // namespace quorvel
