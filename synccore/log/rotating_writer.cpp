/*
 * Appends log records to one file and swaps it for a fresh one when the next record would pass the
 * size limit. Write holds the mutex across the size check, any rotation and the output, and rotate
 * closes, renames, prunes and then reopens through openFile. size_ tracks the file's bytes between
 * calls, so the limit is checked without a stat per record. The private helpers expect the mutex
 * to be held already; it is not recursive, so locking it inside them would deadlock.
 */
#include "synccore/log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/fileutil.h"

namespace quorvel::log {

std::string fileTimeStamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct; localtime's shared static buffer could be
  // overwritten by another thread.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<std::unique_ptr<RotatingWriter>> newRotatingWriter(const std::string& dir,
                                                          RotatingWriterOptions options) {
  auto made = makeDirs(dir, 0700);
  if (!made) return fail(Error::wrap("create log dir", made.error()));
  std::unique_ptr<RotatingWriter> w(new RotatingWriter(joinPath(dir, kLogFileName), options));
  {
    // No other thread can reach the new writer yet; the lock keeps openFile's rule that mu_ is
    // held.
    std::lock_guard lock(w->mu_);
    QV_TRY(w->openFile());
  }
  return w;
}

RotatingWriter::RotatingWriter(std::string filePath, RotatingWriterOptions options)
    : filePath_(std::move(filePath)),
      maxSize_(options.maxSize),
      maxFiles_(options.maxFiles),
      clock_(options.clock) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t RotatingWriter::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Called with mu_ held.
Result<> RotatingWriter::openFile() {
  const int fd = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", filePath_), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("stat {}", filePath_), err));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// With a limit of 100 and size_ at 90, a 10-byte record lands exactly on 100 and stays; an 11-byte
// one rotates first.
Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // An empty file is not rotated even for a record larger than the limit:
  // that would only push a full rotated file out for an empty one.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxSize_) QV_TRY(rotate());
  if (fd_ < 0) {
    return fail(Error::fromErrno(fmt::format("write {}", filePath_), EBADF));
  }
  size_t written = 0;
  // write may accept only part of the data, so the loop resumes at the first unwritten byte.
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Bytes that went out before the error are in the file and must count toward the limit.
      size_ += static_cast<int64_t>(written);
      return fail(Error::fromErrno(fmt::format("write {}", filePath_), err));
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Result<> RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail(Error::fromErrno(fmt::format("close {}", filePath_), EBADF));
  const int rc = ::close(fd_);
  // Cleared even when close failed, so that the destructor does not close a descriptor number that
  // may since belong to another file.
  fd_ = -1;
  if (rc != 0) return fail(Error::fromErrno(fmt::format("close {}", filePath_), errno));
  return {};
}

// Called with mu_ held. A failure to open the new file leaves the writer
// without a file (fd_ -1) and size_ unchanged, so the next write tries
// again.
Result<> RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string rotated = filePath_ + "." + fileTimeStamp(clock_->now());
  (void)::rename(filePath_.c_str(), rotated.c_str());
  // Runs after the rename, so the file just rotated counts among those kept.
  cleanOldBackups();
  return openFile();
}

// Called with mu_ held.
void RotatingWriter::cleanOldBackups() {
  const std::string dir = parentDir(filePath_);
  // The trailing dot keeps the live log file itself out of the match, and so out of the deletion.
  const std::string prefix = filePath_.substr(filePath_.rfind('/') + 1) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> backups;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix)) backups.push_back(joinPath(dir, name));
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end());
  const size_t keep = static_cast<size_t>(std::max(maxFiles_, 0));
  // Oldest names come first: with 7 backups and keep at 5, indexes 0 and 1 are deleted. Adding
  // keep to i avoids the unsigned wrap that size() - keep would give with fewer backups than keep.
  for (size_t i = 0; i + keep < backups.size(); ++i) (void)::unlink(backups[i].c_str());
}

}  // namespace quorvel::log
