#include "devserver/blobs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/fileutil.h"
#include "devserver/exchange.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// How much a writer lets grow before it has the system start writing it.
constexpr int64_t kWritebackStep = 1 << 20;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Renames from to to unless to exists; false when it does.
Result<bool> renameUnlessThere(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // A file system without the flag: look first.
  if (errno == EINVAL && !exists(to) && ::rename(from.c_str(), to.c_str()) == 0) return true;
  if (exists(to)) return false;
  return fail(Error::fromErrno("rename " + from, errno));
}

// The hash that names a temporary file "<hash>-<random>", or "".
std::string_view hashOfTmpName(std::string_view name) {
  if (name.size() <= 65 || name[64] != '-' || !isContentHash(name.substr(0, 64))) return {};
  return name.substr(0, 64);
}

// Whether the file holds exactly the content of hash.
bool holds(const std::string& path, std::string_view hash) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  return sha.hexDigest() == hash;
}

}  // namespace

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(path_.c_str());
}

Result<> BlobWriter::write(std::string_view data) {
  if (!hashKnown_) sha_.update(data);
  size_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (size_ - writtenBack_ >= kWritebackStep) {
    // Only a start: the flush before placing waits for it. A failure here
    // shows there again.
    ::sync_file_range(fd_, writtenBack_, size_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = size_;
  }
  return {};
}

Result<> BlobWriter::finish() {
  if (!hashKnown_) hash_ = sha_.hexDigest();
  int fd = fd_;
  fd_ = -1;
  // The tail of a large content; small ones are left to the flush, which
  // writes many of them in one pass.
  if (size_ >= kWritebackStep && size_ > writtenBack_) {
    ::sync_file_range(fd, writtenBack_, size_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = size_;
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path_, errno));
  return {};
}

BlobGroup::~BlobGroup() {
  if (!held_.empty()) store_.release(held_);
}

Result<std::string> BlobGroup::add(std::string_view content) {
  std::string hash = sha256Hex(content);
  const std::string path = store_.tmpPathFor(hash);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("create " + path, errno));
  std::unique_ptr<BlobWriter> writer(new BlobWriter(fd, path, hash));
  QV_TRY(writer->write(content));
  QV_TRY(writer->finish());
  writers_.push_back(std::move(writer));
  return hash;
}

void BlobGroup::add(std::unique_ptr<BlobWriter> writer) {
  writers_.push_back(std::move(writer));
}

Result<> BlobGroup::place() {
  std::vector<std::string> paths;
  paths.reserve(writers_.size());
  for (const auto& w : writers_) {
    if (!isContentHash(w->hash())) return fail(Error("place: content not finished"));
    // The temporary name carries the hash, so that a start after a crash
    // can tell which recorded content it holds.
    if (hashOfTmpName(lastPathElement(w->path_)) != w->hash()) {
      std::string named = store_.tmpPathFor(w->hash());
      if (::rename(w->path_.c_str(), named.c_str()) != 0) {
        return fail(Error::fromErrno("rename " + w->path_, errno));
      }
      w->path_ = std::move(named);
    }
    paths.push_back(w->path_);
  }
  if (writers_.empty()) return {};
  if (writers_.size() == 1) {
    // One content: its data and its name, at the same time.
    QV_TRY(store_.flusher_.flush(paths, {store_.tmpDir_}));
  } else {
    // Several: one flush of the file system writes them and their names
    // at once; a flush per file would cost a wait for the disk each.
    QV_TRY(store_.flushAll_.run());
  }
  // Held before their names appear, so that no removal takes them from here
  // until the group is destroyed.
  for (const auto& w : writers_) held_.push_back(w->hash());
  store_.hold(held_);
  for (const auto& w : writers_) {
    QV_TRY(store_.ensureShard(w->hash()));
    const std::string target = store_.pathOf(w->hash());
    // An equal content in place is whole already (only flushed files are
    // renamed there, or restored after a check of their hash): it stays.
    if (QV_TRY(renameUnlessThere(w->path_, target))) w->placed_ = true;
  }
  return {};
}

Result<> BlobStore::syncFs() {
  if (::syncfs(dirFd_.get()) != 0) return fail(Error::fromErrno("syncfs " + blobDir_, errno));
  return {};
}

Result<std::unique_ptr<BlobStore>> BlobStore::Open(const std::string& dataDir,
                                                   Unrecorded unrecorded) {
  std::string blobDir = joinPath(dataDir, "blobs");
  std::string tmpDir = joinPath(dataDir, "tmp");
  QV_TRY(makeDirs(blobDir, 0700));
  QV_TRY(makeDirs(tmpDir, 0700));
  UniqueFd dirFd(::open(blobDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return fail(Error::fromErrno("open " + blobDir, errno));
  std::unique_ptr<BlobStore> store(new BlobStore(std::move(blobDir), std::move(tmpDir),
                                                 std::move(dirFd), std::move(unrecorded)));
  QV_TRY(store->restoreThenEmptyTmp());
  return store;
}

Result<> BlobStore::restoreThenEmptyTmp() {
  std::error_code ec;
  std::vector<std::string> missing;  // hashes of temporary files not in place
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(tmpDir_, ec)) {
    leftovers.push_back(entry.path());
    const std::string name = entry.path().filename().native();
    const std::string_view hash = hashOfTmpName(name);
    if (!hash.empty() && !exists(pathOf(hash))) missing.emplace_back(hash);
  }
  if (ec) return fail(Error("read " + tmpDir_ + ": " + ec.message()));
  if (!missing.empty()) {
    const std::vector<std::string> unrecorded = QV_TRY(unrecorded_(missing));
    std::vector<std::string> placedDirs;
    for (const auto& path : leftovers) {
      const std::string name = path.filename().native();
      const std::string hash(hashOfTmpName(name));
      if (hash.empty() || std::find(unrecorded.begin(), unrecorded.end(), hash) != unrecorded.end())
        continue;
      const std::string target = pathOf(hash);
      // A crash in the middle of writing leaves a file cut short under the
      // same kind of name: only a whole one is placed.
      if (exists(target) || !holds(path.native(), hash)) continue;
      QV_TRY(ensureShard(hash));
      if (::rename(path.c_str(), target.c_str()) != 0) {
        return fail(Error::fromErrno("rename " + path.native(), errno));
      }
      placedDirs.push_back(parentDir(target));
    }
    if (!placedDirs.empty()) {
      placedDirs.push_back(blobDir_);
      placedDirs.push_back(tmpDir_);
      QV_TRY(flusher_.flush({}, placedDirs));
    }
  }
  // Temporary files of a previous run belong to uploads that never finished.
  for (const auto& path : leftovers) std::filesystem::remove(path, ec);
  return {};
}

std::string BlobStore::pathOf(std::string_view hash) const {
  return joinPath(joinPath(blobDir_, hash.substr(0, 2)), hash);
}

std::string BlobStore::tmpPathFor(std::string_view hash) const {
  if (!isContentHash(hash)) return joinPath(tmpDir_, "up-" + randomHex(12));
  return joinPath(tmpDir_, fmt::format("{}-{}", hash, randomHex(6)));
}

Result<std::unique_ptr<BlobWriter>> BlobStore::create(std::string_view expectedHash) {
  std::string path = tmpPathFor(expectedHash);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("create " + path, errno));
  return std::unique_ptr<BlobWriter>(new BlobWriter(fd, std::move(path), ""));
}

Result<> BlobStore::ensureShard(std::string_view hash) {
  const size_t index = static_cast<size_t>(hexValue(hash[0]) * 16 + hexValue(hash[1]));
  {
    std::lock_guard lock(shardsMu_);
    if (shards_[index]) return {};
  }
  std::string shard = joinPath(blobDir_, hash.substr(0, 2));
  if (::mkdir(shard.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("mkdir " + shard, errno));
  }
  std::lock_guard lock(shardsMu_);
  shards_[index] = true;
  return {};
}

Result<std::string> BlobStore::read(std::string_view hash, int64_t maxSize) {
  std::string path = pathOf(hash);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Its last file went since the caller looked the content up.
    if (errno == ENOENT) return fail(httpError(404, "content not found"));
    return fail(Error::fromErrno("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (st.st_size > maxSize) {
    return fail(httpError(413, fmt::format("content of {} bytes is too large here", st.st_size)));
  }
  // A content file never changes once in place: its length is all there is.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + path, errno));
    if (n == 0) return fail(Error("read " + path + ": the file ended early"));
    used += static_cast<size_t>(n);
  }
  return out;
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

}  // namespace quorvel::devserver
