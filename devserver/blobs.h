// Content storage: each stored content is one file named by its SHA-256
// under <data>/blobs/<first two hex digits>/<hash>. Contents are written to
// temporary files under <data>/tmp, named "<hash>-<random>", and renamed
// into place only once they are complete and flushed together with their
// temporary names, so a file under blobs/ is always whole. Once place()
// returns, the group's records may be committed: if a crash loses a
// renaming that no flush made durable, the next Open() finds the content
// under its temporary name and moves it into place again (checking its
// hash), before tmp/ is emptied.
//
// Removal: a content file goes when the metadata has no record of it (the
// `unrecorded` function given to Open) and no BlobGroup holds it. A group
// holds its contents from before they are renamed into place until it is
// destroyed, after their records are committed. So a removal never takes a
// content that a committed record names, nor one that a writer is about to
// record; and a content that was placed but never recorded goes with its
// group.
//
// Thread-safe. Errors name the file.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "devserver/flusher.h"
#include "devserver/shared_flush.h"

namespace quorvel::devserver {

class BlobStore;

// A temporary file receiving one content; hashes and counts what it gets,
// and has the system start writing it to disk as it grows, so that the
// flush before placing finds little left to write. Removed when destroyed
// unless placed.
class BlobWriter {
 public:
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  Result<> write(std::string_view data);
  // Closes the file (not yet flushed); hash() and size() are final
  // afterwards.
  Result<> finish();
  const std::string& hash() const { return hash_; }
  int64_t size() const { return size_; }

 private:
  friend class BlobStore;
  friend class BlobGroup;
  BlobWriter(int fd, std::string path, std::string knownHash)
      : fd_(fd), path_(std::move(path)), hash_(std::move(knownHash)), hashKnown_(!hash_.empty()) {}

  int fd_ = -1;
  std::string path_;
  Sha256 sha_;
  std::string hash_;
  const bool hashKnown_;  // hash_ was given: the bytes are not hashed again
  int64_t size_ = 0;
  int64_t writtenBack_ = 0;  // bytes whose writing to disk was started
  bool placed_ = false;
};

// Contents stored together, as one request's batch: each is written to a
// temporary file, then place() flushes them all at once and renames them
// into place. Holds its contents (see above) until destroyed: destroy it
// after their records are committed, or given up.
class BlobGroup {
 public:
  explicit BlobGroup(BlobStore& store) : store_(store) {}
  ~BlobGroup();
  BlobGroup(const BlobGroup&) = delete;
  BlobGroup& operator=(const BlobGroup&) = delete;

  // Writes content to a temporary file of the group; its hash.
  Result<std::string> add(std::string_view content);
  // Takes a finished writer's content into the group.
  void add(std::unique_ptr<BlobWriter> writer);
  // Flushes every content of the group with its temporary name, all at
  // once, then renames each into place: one content alone with its
  // directory, several with one flush of the file system (shared with the
  // groups of other requests placing at the same time), whatever their
  // number. A content already in place stays as it is. Afterwards a record
  // may name them: a start after a crash restores a lost renaming.
  Result<> place();

 private:
  BlobStore& store_;
  std::vector<std::unique_ptr<BlobWriter>> writers_;
  std::vector<std::string> held_;
};

class BlobStore {
 public:
  // Those of the given contents that have no record in the metadata.
  using Unrecorded =
      std::function<Result<std::vector<std::string>>(const std::vector<std::string>& hashes)>;

  // Creates <dataDir>/blobs and <dataDir>/tmp. Moves each recorded content
  // that is missing under blobs/ but whole in tmp/ into place, then empties
  // tmp of leftovers; fails when the records cannot be read.
  static Result<std::unique_ptr<BlobStore>> Open(const std::string& dataDir, Unrecorded unrecorded);

  std::string pathOf(std::string_view hash) const;

  // A writer for a new content; expectedHash, when it is a content hash,
  // names its temporary file (place() renames a file whose content turns
  // out otherwise).
  Result<std::unique_ptr<BlobWriter>> create(std::string_view expectedHash = {});
  // The stored content of hash: 404 when there is none, 413 when it is
  // larger than maxSize.
  Result<std::string> read(std::string_view hash, int64_t maxSize);

  // Removes the files of these contents unless they are recorded or held.
  // A content whose state cannot be read stays (the next sweep sees it).
  void removeUnrecorded(const std::vector<std::string>& hashes);
  // Removes every content file that is neither recorded nor held: what a
  // crash between placing and recording, or between a record's removal and
  // its file's, leaves behind.
  Result<> sweep();

 private:
  friend class BlobGroup;
  BlobStore(std::string blobDir, std::string tmpDir, UniqueFd dirFd, Unrecorded unrecorded)
      : blobDir_(std::move(blobDir)),
        tmpDir_(std::move(tmpDir)),
        dirFd_(std::move(dirFd)),
        unrecorded_(std::move(unrecorded)) {}

  // One hold of each content (a hash may come more than once).
  void hold(const std::vector<std::string>& hashes);
  // Lets go of one hold of each; the last ones remove their contents unless
  // recorded.
  void release(const std::vector<std::string>& hashes);
  // Removes the files of those of these contents that have no record.
  void removeLocked(const std::vector<std::string>& hashes);
  // Creates the shard directory of hash unless it is known to exist.
  Result<> ensureShard(std::string_view hash);
  // The temporary file for a content of hash (random when none is known).
  std::string tmpPathFor(std::string_view hash) const;
  // One flush of the file system of the store.
  Result<> syncFs();
  // Open(): moves recorded contents that are missing under blobs/ from
  // their temporary files into place, then removes everything in tmp/.
  Result<> restoreThenEmptyTmp();
  const std::string blobDir_;
  const std::string tmpDir_;
  const UniqueFd dirFd_;  // blobDir_, for syncfs
  const Unrecorded unrecorded_;
  Flusher flusher_{2};
  // Flushes of the file system of the store (syncfs), shared by callers at
  // the same time.
  SharedFlush flushAll_{[this] { return syncFs(); }};
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;  // guarded by mu_: hash -> holders
  std::mutex shardsMu_;
  std::bitset<256> shards_;  // guarded by shardsMu_: shard directories known to exist
};

}  // namespace quorvel::devserver
