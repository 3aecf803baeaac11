#include "synccore/local/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "base/fileutil.h"
#include "base/unique_fd.h"

namespace quorvel {

namespace {

// One generator per thread, so no lock is needed. The numbers need not be unique, since creating
// the file with O_EXCL detects a name already in use.
uint32_t random32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// How much content the disk is given to write at a time while it arrives.
constexpr int64_t kWritebackStep = 1 << 20;

// Whether the kernel copies from src to a file position on a block boundary
// at full speed: its string copies run several times slower when the
// destination lies 1 to 63 bytes past the source within a page.
bool copiesFast(const char* src) {
  const uintptr_t ahead = (0 - reinterpret_cast<uintptr_t>(src)) & 4095;
  return ahead == 0 || ahead >= 64;
}

// Whether an open file can be reached by a path (/proc/self/fd/<n>), which
// is how an unnamed file gets its name without privileges.
bool descriptorPathsWork() {
  static const bool work = ::access("/proc/self/fd", X_OK) == 0;
  return work;
}

}  // namespace

Result<StagedFile> StagedFile::create(ContainedDir dir, Staging how) {
  auto folder = QV_TRY(StagingFolder::open(dir.syncDir()));
  return create(std::move(dir), how, std::move(folder));
}

Result<StagedFile> StagedFile::create(ContainedDir dir, Staging how,
                                      std::shared_ptr<const StagingFolder> staging) {
  const std::string& stagingPath = staging->path;
  struct stat targetSt;
  if (::fstat(dir.fd(), &targetSt) != 0) {
    return fail(Error::fromErrno("stat " + dir.path(), errno));
  }
  const bool beside = staging->dev != targetSt.st_dev;
  const dev_t dev = targetSt.st_dev;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

  if (how == Staging::Unnamed && !beside && descriptorPathsWork()) {
    // Created with the mode a new file gets, so that a free name takes it
    // as it is.
    UniqueFd fd(::openat(staging->fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
    if (fd.valid()) {
      return StagedFile(std::move(dir), staging, std::move(fd), "", "", dev, true);
    }
    // A file system without unnamed files: the content gets a name.
  }

  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(kDownloadTempPrefix) + std::to_string(random32());
    if (!beside) {
      UniqueFd fd(::openat(staging->fd.get(), name.c_str(), kFlags, 0600));
      if (fd.valid()) {
        return StagedFile(std::move(dir), staging, std::move(fd), name, "", dev, false);
      }
      if (errno != EEXIST)
        return fail(Error::fromErrno("create temp file in " + stagingPath, errno));
      continue;
    }
    // The record comes first: whatever exists beside the target was made by
    // this program and is known to be.
    std::string record = name + std::string(kTempRecordSuffix);
    {
      UniqueFd rec(::openat(staging->fd.get(), record.c_str(), kFlags, 0600));
      if (!rec.valid()) {
        if (errno == EEXIST) continue;
        return fail(Error::fromErrno("create " + joinPath(stagingPath, record), errno));
      }
      const std::string& relDir = dir.relDir();
      if (::write(rec.get(), relDir.data(), relDir.size()) != static_cast<ssize_t>(relDir.size())) {
        const int err = errno;
        ::unlinkat(staging->fd.get(), record.c_str(), 0);
        return fail(Error::fromErrno("write " + joinPath(stagingPath, record), err));
      }
    }
    const std::string temp = name + std::string(kTempBesideSuffix);
    UniqueFd fd(::openat(dir.fd(), temp.c_str(), kFlags, 0600));
    if (fd.valid()) {
      return StagedFile(std::move(dir), staging, std::move(fd), temp, std::move(record), dev,
                        false);
    }
    const int err = errno;
    ::unlinkat(staging->fd.get(), record.c_str(), 0);
    if (err != EEXIST) return fail(Error::fromErrno("create temp file in " + dir.path(), err));
  }
  return fail(errorf("create temp file for {}: no free name", dir.path()));
}

StagedFile::StagedFile(ContainedDir dir, std::shared_ptr<const StagingFolder> staging, UniqueFd fd,
                       std::string tempName, std::string recordName, dev_t dev, bool unnamed)
    : dir_(std::move(dir)),
      staging_(std::move(staging)),
      fd_(std::move(fd)),
      tempName_(std::move(tempName)),
      recordName_(std::move(recordName)),
      dev_(dev),
      unnamed_(unnamed),
      sha_(std::make_unique<Sha256>()) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      staging_(std::move(other.staging_)),
      fd_(std::move(other.fd_)),
      tempName_(std::exchange(other.tempName_, {})),
      recordName_(std::exchange(other.recordName_, {})),
      dev_(other.dev_),
      unnamed_(std::exchange(other.unnamed_, false)),
      sha_(std::move(other.sha_)),
      block_(std::move(other.block_)),
      blockUsed_(std::exchange(other.blockUsed_, 0)),
      written_(other.written_),
      writebackFrom_(other.writebackFrom_),
      reserved_(other.reserved_),
      digest_(std::move(other.digest_)),
      placedStamp_(other.placedStamp_) {}

void StagedFile::FreeBlock::operator()(char* p) const {
  std::free(p);
}

// After a successful placement or a move the names are empty and nothing is deleted. The file goes
// before the record: tempDirFd needs recordName_ to pick the directory, and a crash between the
// two steps leaves a record without a file rather than a file nobody knows of.
StagedFile::~StagedFile() {
  fd_.reset();
  if (!tempName_.empty()) ::unlinkat(tempDirFd(), tempName_.c_str(), 0);
  removeRecord();
}

int StagedFile::tempDirFd() const {
  return recordName_.empty() ? staging_->fd.get() : dir_.fd();
}

std::string StagedFile::tempPath() const {
  if (unnamed_) return joinPath(staging_->path, "(unnamed)");
  if (tempName_.empty()) return {};
  return joinPath(recordName_.empty() ? staging_->path : dir_.path(), tempName_);
}

void StagedFile::removeRecord() {
  if (!recordName_.empty()) ::unlinkat(staging_->fd.get(), recordName_.c_str(), 0);
  recordName_.clear();
}

void StagedFile::reserve(int64_t size) {
  if (size <= 0 || written_ > 0 || blockUsed_ > 0) return;
  reserved_ = size;
  // A hint only: where the file system sets no room aside, or has too
  // little, the writes report what matters. Room set aside in part is given
  // back at once, or else by finish().
  if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && ::ftruncate(fd_.get(), 0) == 0) {
    reserved_ = 0;
  }
}

Result<> StagedFile::writeOut(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + tempPath(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  // The disk starts on each stretch as it is written, so the flush before
  // the rename waits for little more than the last one. Only a hint: the
  // flush itself reports any failure.
  if (written_ - writebackFrom_ >= kWritebackStep) {
    ::sync_file_range(fd_.get(), writebackFrom_, written_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return {};
}

Result<> StagedFile::write(std::string_view piece) {
  sha_->update(piece);
  while (!piece.empty()) {
    // Whole blocks go straight from the piece when the copy is a fast one.
    if (blockUsed_ == 0 && piece.size() >= kWriteBlock && copiesFast(piece.data())) {
      const size_t whole = piece.size() - piece.size() % kWriteBlock;
      QV_TRY(writeOut(piece.substr(0, whole)));
      piece.remove_prefix(whole);
      continue;
    }
    if (!block_) {
      // Page-aligned, like the file position it is written to.
      block_.reset(static_cast<char*>(std::aligned_alloc(4096, kWriteBlock)));
      if (!block_) return fail(Error("write " + tempPath() + ": out of memory"));
    }
    const size_t take = std::min(piece.size(), kWriteBlock - blockUsed_);
    std::memcpy(block_.get() + blockUsed_, piece.data(), take);
    blockUsed_ += take;
    piece.remove_prefix(take);
    if (blockUsed_ == kWriteBlock) {
      QV_TRY(writeOut(std::string_view(block_.get(), kWriteBlock)));
      blockUsed_ = 0;
    }
  }
  return {};
}

void StagedFile::dropWriteAccess() {
  // An unnamed file's parent is the state folder, which no watcher watches:
  // closing it tells nobody of a write, under whatever name it has by then.
  if (unnamed_) return;
  UniqueFd reader(::openat(tempDirFd(), tempName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat a, b;
  // Should the name no longer lead to this file, the writer stays: only the
  // watcher's hint is lost then, not the content.
  if (!reader.valid() || ::fstat(reader.get(), &a) != 0 || ::fstat(fd_.get(), &b) != 0 ||
      a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
    return;
  }
  fd_ = std::move(reader);
}

Result<> StagedFile::finish(const std::string& expectedHash, std::string_view syncPath,
                            FileFlush flush) {
  QV_TRY(writeOut(std::string_view(block_.get(), blockUsed_)));
  blockUsed_ = 0;
  block_.reset();
  // Room set aside past the content's real end is given back.
  if (reserved_ > written_ && ::ftruncate(fd_.get(), written_) != 0) {
    return fail(Error::fromErrno("truncate " + tempPath(), errno));
  }
  digest_ = sha_->hexDigest();
  if (digest_ != expectedHash) {
    return fail(Error(
        fmt::format("hash mismatch for {}: expected {}, got {}", syncPath, expectedHash, digest_),
        make_error_code(Errc::hash_mismatch)));
  }
  // On disk before it gets its name: after a crash the name holds either the
  // old content or the whole new one, never an empty or partial file that
  // the next scan would take for a local edit.
  if (flush == FileFlush::Now && ::fsync(fd_.get()) != 0) {
    return fail(Error::fromErrno("sync " + tempPath(), errno));
  }
  dropWriteAccess();
  return {};
}

Result<> StagedFile::nameUnnamed() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(kDownloadTempPrefix) + std::to_string(random32());
    if (linkUnnamed(staging_->fd.get(), name) == 0) {
      tempName_ = std::move(name);
      unnamed_ = false;
      return {};
    }
    if (errno != EEXIST) return fail(Error::fromErrno("link " + tempPath(), errno));
  }
  return fail(errorf("name temp file in {}: no free name", staging_->path));
}

Result<> flushStagedFiles(const std::vector<StagedFile>& files) {
  std::set<dev_t> flushed;
  for (const StagedFile& file : files) {
    if (!flushed.insert(file.dev_).second) continue;
    if (::syncfs(file.fd_.get()) != 0) {
      return fail(Error::fromErrno("sync " + file.tempPath(), errno));
    }
  }
  return {};
}

Result<StagedFile> stageContent(const std::string& syncDir, const std::string& relDir,
                                const std::string& expectedHash, std::string_view syncPath,
                                const ContentProducer& produce, std::optional<int64_t> expectedSize,
                                StagedFile::Staging staging) {
  std::optional<StagedFile> staged;
  auto ensure = [&]() -> Result<> {
    if (staged) return {};
    ContainedDir dir =
        QV_TRY(ContainedDir::open(syncDir, relDir, ContainedDir::Missing::Create, syncPath));
    staged.emplace(QV_TRY(StagedFile::create(std::move(dir), staging)));
    if (expectedSize) staged->reserve(*expectedSize);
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
