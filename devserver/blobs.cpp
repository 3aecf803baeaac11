#include "devserver/blobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileutil.h"
#include "devserver/exchange.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<> syncFs(int fd, const std::string& dir) {
  if (::syncfs(fd) != 0) return fail(Error::fromErrno("syncfs " + dir, errno));
  return {};
}

}  // namespace

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(path_.c_str());
}

Result<> BlobWriter::write(std::string_view data) {
  sha_.update(data);
  size_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> BlobWriter::finish() {
  hash_ = sha_.hexDigest();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path_, errno));
  return {};
}

BlobGroup::~BlobGroup() {
  if (!held_.empty()) store_.release(held_);
}

Result<std::string> BlobGroup::add(std::string_view content) {
  auto writer = QV_TRY(store_.create());
  QV_TRY(writer->write(content));
  QV_TRY(writer->finish());
  std::string hash = writer->hash();
  writers_.push_back(std::move(writer));
  return hash;
}

void BlobGroup::add(std::unique_ptr<BlobWriter> writer) {
  writers_.push_back(std::move(writer));
}

Result<> BlobGroup::place() {
  for (const auto& w : writers_) {
    if (!isContentHash(w->hash())) return fail(Error("place: content not finished"));
  }
  const bool alone = writers_.size() == 1;
  if (alone) {
    UniqueFd fd(::open(writers_[0]->path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
      return fail(Error::fromErrno("fsync " + writers_[0]->path_, errno));
    }
  } else if (!writers_.empty()) {
    // One flush of the file system writes all the group's files at once;
    // a flush per file would cost one journal commit each.
    QV_TRY(store_.flushAll());
  }
  // Held before their names appear, so that no removal takes them from here
  // until the group is destroyed.
  for (const auto& w : writers_) held_.push_back(w->hash());
  store_.hold(held_);
  bool newShard = false;
  for (const auto& w : writers_) {
    newShard = QV_TRY(store_.ensureShard(w->hash())) || newShard;
    const std::string target = store_.pathOf(w->hash());
    // An equal content in place is whole already (only flushed files are
    // renamed there); its name is flushed below like the others.
    if (exists(target)) continue;
    if (::rename(w->path_.c_str(), target.c_str()) != 0) {
      return fail(Error::fromErrno("rename " + w->path_, errno));
    }
    w->placed_ = true;
  }
  if (writers_.empty()) return {};
  if (!alone) return store_.flushAll();
  if (newShard) QV_TRY(fsyncDir(store_.blobDir_));
  return fsyncDir(parentDir(store_.pathOf(writers_[0]->hash())));
}

Result<std::unique_ptr<BlobStore>> BlobStore::Open(const std::string& dataDir,
                                                   Unrecorded unrecorded) {
  std::string blobDir = joinPath(dataDir, "blobs");
  std::string tmpDir = joinPath(dataDir, "tmp");
  QV_TRY(makeDirs(blobDir, 0700));
  QV_TRY(makeDirs(tmpDir, 0700));
  UniqueFd dirFd(::open(blobDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return fail(Error::fromErrno("open " + blobDir, errno));
  // Temporary files of a previous run belong to uploads that never finished.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmpDir, ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
  return std::unique_ptr<BlobStore>(new BlobStore(std::move(blobDir), std::move(tmpDir),
                                                  std::move(dirFd), std::move(unrecorded)));
}

std::string BlobStore::pathOf(std::string_view hash) const {
  return joinPath(joinPath(blobDir_, hash.substr(0, 2)), hash);
}

Result<std::unique_ptr<BlobWriter>> BlobStore::create() {
  std::string path = joinPath(tmpDir_, "up-" + randomHex(12));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("create " + path, errno));
  return std::unique_ptr<BlobWriter>(new BlobWriter(fd, std::move(path)));
}

Result<bool> BlobStore::ensureShard(std::string_view hash) {
  std::string shard = joinPath(blobDir_, hash.substr(0, 2));
  if (::mkdir(shard.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(Error::fromErrno("mkdir " + shard, errno));
}

Result<std::string> BlobStore::read(std::string_view hash, int64_t maxSize) {
  std::string path = pathOf(hash);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Its last file went since the caller looked the content up.
    if (errno == ENOENT) return fail(httpError(404, "content not found"));
    return fail(Error::fromErrno("stat " + path, errno));
  }
  if (st.st_size > maxSize) {
    return fail(httpError(413, fmt::format("content of {} bytes is too large here", st.st_size)));
  }
  return readFile(path);
}

void BlobStore::hold(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  for (const std::string& hash : hashes) ++held_[hash];
}

void BlobStore::release(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  std::vector<std::string> last;
  for (const std::string& hash : hashes) {
    auto it = held_.find(hash);
    if (it == held_.end() || --it->second > 0) continue;
    held_.erase(it);
    last.push_back(hash);
  }
  if (!last.empty()) removeLocked(last);
}

void BlobStore::removeUnrecorded(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  std::vector<std::string> free;
  for (const std::string& hash : hashes) {
    if (!held_.contains(hash)) free.push_back(hash);
  }
  if (!free.empty()) removeLocked(free);
}

void BlobStore::removeLocked(const std::vector<std::string>& hashes) {
  // Checked under mu_, which every writer takes to hold a content before
  // renaming it into place: nothing can be placed for recording between
  // this check and the unlink. Contents whose state is unknown stay.
  auto unrecorded = unrecorded_(hashes);
  if (!unrecorded) return;
  // A file that is already gone is what was wanted; any other failure
  // leaves it for the next sweep.
  for (const std::string& hash : *unrecorded) ::unlink(pathOf(hash).c_str());
}

Result<> BlobStore::sweep() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  for (const auto& shard : std::filesystem::directory_iterator(blobDir_, ec)) {
    if (!shard.is_directory()) continue;
    std::vector<std::string> free;
    for (const auto& entry : std::filesystem::directory_iterator(shard.path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (isContentHash(name) && !held_.contains(name)) free.push_back(name);
    }
    if (ec) return fail(Error("read " + shard.path().string() + ": " + ec.message()));
    if (!free.empty()) removeLocked(free);
  }
  if (ec) return fail(Error("read " + blobDir_ + ": " + ec.message()));
  return {};
}

Result<> BlobStore::flushAll() {
  std::unique_lock lock(flushMu_);
  const uint64_t covering = flushesStarted_ + 1;  // the first flush to start from now
  for (;;) {
    if (flushesDone_ >= covering) {
      // Only flushes that started after this call have finished since.
      if (flushError_) return fail(*flushError_);
      return {};
    }
    if (flushesStarted_ == flushesDone_) {
      const uint64_t n = ++flushesStarted_;
      lock.unlock();
      Result<> r = syncFs(dirFd_.get(), blobDir_);
      lock.lock();
      flushesDone_ = n;
      flushError_ = r ? std::nullopt : std::optional<Error>(r.error());
      flushed_.notify_all();
      return r;
    }
    flushed_.wait(lock);
  }
}

}  // namespace quorvel::devserver
