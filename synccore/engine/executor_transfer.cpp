// Single uploads (whole, deduplicated or as a text delta) and single
// downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/json.h"
#include "synccore/engine/executor.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

constexpr size_t kTextProbeSize = 8192;

Result<std::string> readRest(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool Executor::isLocalTextFile(int fd) {
  char buf[kTextProbeSize];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::memchr(buf, '\0', got) == nullptr;
}

Result<int64_t> Executor::uploadFile(const DiffEntry& diff) {
  const std::string localPath = QV_TRY(safeSyncPath(diff.Path));
  if (diff.RemoteFile && !diff.RemoteHash.empty()) {
    auto delta = uploadFileWithDelta(diff);
    if (delta) return *delta;
    // The server holds another version than the delta's base, or the file
    // is no longer what was compared: a whole upload would be refused too.
    if (delta.error().is(Errc::remote_changed) || delta.error().is(Errc::hash_mismatch)) {
      return fail(std::move(delta).error());
    }
    log::printf("Delta upload failed for {}, falling back to full upload: {}", diff.Path,
                delta.error());
  }

  // The size announced is the size the source sends: a file that grows
  // meanwhile is sent cut at that size, one that shrinks fails the upload,
  // and the server refuses content whose hash is not the announced one.
  std::unique_ptr<http::FileSource> source = QV_TRY(http::FileSource::open(localPath));

  const int64_t baseVersion = diff.RemoteFile ? diff.Version : 0;
  const std::string folderID = QV_TRY_WRAP(folderIDFor(diff), "resolve folder for {}", diff.Path);
  const std::string uploadPath = resolver_.StripFolderPrefix(diff.Path, folderID);

  // The server stores the upload only while its file is still the version
  // this one replaces (none when the entry knows no server file).
  const UploadInitResponse init = QV_TRY(api_.UploadInit(
      {uploadPath, folderID, diff.LocalHash, source->size(), baseVersion, diff.RemoteHash}));
  // An answer without the record still stored the content (status 200);
  // the version is then the next one after the base.
  int64_t version = baseVersion + 1;
  if (init.Status == "exists") {
    if (init.File && init.File->Hash == diff.LocalHash) version = init.File->Version;
    log::info("file uploaded", {{"module", "sync"}, {"path", diff.Path}, {"method", "dedup"}});
  } else if (!init.UploadID.empty()) {
    const std::optional<FileInfo> stored = QV_TRY(api_.UploadChunk(init.UploadID, *source));
    if (stored && stored->Hash == diff.LocalHash) version = stored->Version;
    log::info("file uploaded", {{"module", "sync"}, {"path", diff.Path}, {"version", version}});
  }
  return version;
}

Result<int64_t> Executor::uploadFileWithDelta(const DiffEntry& diff) {
  const std::string localPath = QV_TRY(safeSyncPath(diff.Path));
  UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::fromErrno("open " + localPath, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + localPath, errno));

  const bool isText = isLocalTextFile(fd.get());
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return fail(Error::fromErrno("seek " + localPath, errno));
  }
  const std::string strategy =
      QV_TRY_WRAP(api_.GetDeltaStrategy(diff.RemoteHash, st.st_size, isText), "get delta strategy");
  const std::string folderID = QV_TRY_WRAP(folderIDFor(diff), "resolve folder for {}", diff.Path);

  if (strategy == "text_diff") {
    const std::string content = QV_TRY_WRAP(readRest(fd.get(), localPath), "read local file");
    // The delta travels as JSON text, which cannot carry bytes that are not
    // UTF-8: they would reach the server as U+FFFD and the stored file would
    // differ from the local one. Such files go whole.
    if (json::toValidUtf8(content) != content) {
      return fail(Error("text delta: content is not valid UTF-8"));
    }
    const std::vector<TextDiffOp> ops =
        QV_TRY_WRAP(api_.ComputeTextDelta(diff.RemoteHash, content), "compute text delta");
    const std::string deltaPath = resolver_.StripFolderPrefix(diff.Path, folderID);
    const std::string sentHash = sha256Hex(content);
    if (!diff.LocalHash.empty() && sentHash != diff.LocalHash) {
      // The file changed since it was compared (a writer appending in
      // pauses): what goes up must be what was compared, or the record of
      // this upload would name other content than the server's.
      return fail(
          Error(fmt::format("{} changed since it was compared", diff.Path), Errc::hash_mismatch));
    }
    const std::optional<FileInfo> result = QV_TRY_WRAP(
        api_.ApplyTextDelta(diff.RemoteHash, ops, deltaPath, folderID), "apply text delta");
    int64_t version = diff.Version + 1;
    if (result) {
      // What the server made of the delta must be what was read here; if
      // not, the whole upload that follows puts the right content back.
      if (result->Hash != sentHash) {
        return fail(
            errorf("apply text delta: server stored {}, expected {}", result->Hash, sentHash));
      }
      version = result->Version;
    }
    log::info("file uploaded",
              {{"module", "sync"}, {"path", diff.Path}, {"version", version}, {"method", "delta"}});
    return version;
  }
  if (strategy == "block_delta") return fail(Error("block_delta strategy: use existing flow"));
  if (strategy == "full") return fail(Error("full strategy: use normal upload"));
  return fail(errorf("unknown delta strategy: {}", strategy));
}

Result<StagedFile> Executor::stageDownload(const DiffEntry& diff, const SyncTarget& target) {
  const std::optional<int64_t> size = announcedSize(diff);
  return stageContent(
      syncDir_, target.relDir, diff.RemoteHash, diff.Path,
      [&](const http::BodySink& sink) -> Result<> {
        QV_TRY(api_.Download(diff.RemoteHash, sink, size));
        return {};
      },
      size);
}

Result<> Executor::downloadFile(const DiffEntry& diff) {
  const SyncTarget target = QV_TRY(resolveSyncTarget(syncDir_, diff.Path));
  StagedFile staged = QV_TRY(stageDownload(diff, target));
  QV_TRY(staged.replace(target.name, lastSyncedHashes(diff.Path), diff.Path,
                        StagedFile::DirFlush::Now, keeperFor(VersionReason::Download)));
  notePlaced(diff.Path, staged.placedStamp(), diff.RemoteHash);
  log::info("file downloaded",
            {{"module", "sync"}, {"path", diff.Path}, {"hash", diff.RemoteHash}});
  return {};
}

}  // namespace quorvel
