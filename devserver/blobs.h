// Content storage: each stored content is one file named by its SHA-256
// under <data>/blobs/<first two hex digits>/<hash>; uploads are written to
// temporary files under <data>/tmp first and renamed into place once they
// are complete and flushed, so a stored blob is always whole and survives a
// crash once commit() has returned.
//
// Thread-safe: writers are independent files; committing the same content
// twice at once is harmless (the rename is atomic). Errors name the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace quorvel::devserver {

class BlobStore;

// A temporary file receiving one content; hashes and counts what it gets.
// Removed when destroyed unless committed.
class BlobWriter {
 public:
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  Result<> write(std::string_view data);
  // Flushes and closes the file; hash() and size() are final afterwards.
  Result<> finish();
  const std::string& hash() const { return hash_; }
  int64_t size() const { return size_; }

 private:
  friend class BlobStore;
  BlobWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  Sha256 sha_;
  std::string hash_;
  int64_t size_ = 0;
  bool committed_ = false;
};

class BlobStore {
 public:
  // Creates <dataDir>/blobs and <dataDir>/tmp; empties tmp of leftovers.
  static Result<std::unique_ptr<BlobStore>> Open(const std::string& dataDir);

  std::string pathOf(std::string_view hash) const;

  Result<std::unique_ptr<BlobWriter>> create();
  // Stores a finished writer's content under its hash, durably.
  Result<> commit(BlobWriter& writer);
  // Stores content given in memory; returns its hash.
  Result<std::string> put(std::string_view content);
  // The stored content of hash, refused when larger than maxSize.
  Result<std::string> read(std::string_view hash, int64_t maxSize);

 private:
  BlobStore(std::string blobDir, std::string tmpDir)
      : blobDir_(std::move(blobDir)), tmpDir_(std::move(tmpDir)) {}

  std::string blobDir_;
  std::string tmpDir_;
};

}  // namespace quorvel::devserver
