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

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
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
  if (::fsync(fd_) != 0) return fail(Error::fromErrno("fsync " + path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path_, errno));
  return {};
}

Result<std::unique_ptr<BlobStore>> BlobStore::Open(const std::string& dataDir) {
  std::string blobDir = joinPath(dataDir, "blobs");
  std::string tmpDir = joinPath(dataDir, "tmp");
  QV_TRY(makeDirs(blobDir, 0700));
  QV_TRY(makeDirs(tmpDir, 0700));
  // Temporary files of a previous run belong to uploads that never finished.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmpDir, ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
  return std::unique_ptr<BlobStore>(new BlobStore(std::move(blobDir), std::move(tmpDir)));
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

Result<> BlobStore::commit(BlobWriter& writer) {
  if (!isContentHash(writer.hash())) return fail(Error("commit: content not finished"));
  std::string shard = joinPath(blobDir_, writer.hash().substr(0, 2));
  if (::mkdir(shard.c_str(), 0700) == 0) {
    QV_TRY(fsyncDir(blobDir_));
  } else if (errno != EEXIST) {
    return fail(Error::fromErrno("mkdir " + shard, errno));
  }
  std::string target = joinPath(shard, writer.hash());
  if (::rename(writer.path_.c_str(), target.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + writer.path_, errno));
  }
  writer.committed_ = true;
  return fsyncDir(shard);
}

Result<std::string> BlobStore::put(std::string_view content) {
  auto writer = QV_TRY(create());
  QV_TRY(writer->write(content));
  QV_TRY(writer->finish());
  QV_TRY(commit(*writer));
  return writer->hash();
}

Result<std::string> BlobStore::read(std::string_view hash, int64_t maxSize) {
  std::string path = pathOf(hash);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (st.st_size > maxSize) {
    return fail(httpError(413, fmt::format("content of {} bytes is too large here", st.st_size)));
  }
  return readFile(path);
}

}  // namespace quorvel::devserver
