// Putting content from the server in place inside the sync directory: the
// one mechanism behind the single download, the batch download and the
// conflict copy.
//
// Content goes into a temporary file ".quorvel-dl-<random 32-bit number>"
// in the sync directory's state folder ".quorvel" (created exclusively,
// mode 0600), where the scan never looks and no file of the user's can be
// taken for one of these. It is hashed as it is written and reaches its
// name only when the hash is the one asked for and the bytes are on disk;
// the rename into the target's directory is then flushed to that
// directory. A file that is replaced keeps its mode; a new file gets 0644
// (before the umask). A file is only replaced when its content is one the
// caller allows (the last synced content, or the content arriving), so a
// local edit made after planning is never overwritten. Nothing follows a
// symbolic link at the last element: a link there is replaced, not written
// through.
//
// A batch download stages content that has no name at all (Staging::Unnamed):
// an unnamed file of the state folder's file system (O_TMPFILE), which a
// crash leaves nothing of, and which gets its name by a hard link that
// fails rather than replacing when the name exists; the watcher of the
// target's directory hears only the creation of the name. Where the name is
// taken, the file gets a temporary name in the state folder and is renamed
// onto it as above. A file system without unnamed files gets named ones.
//
// A rename cannot cross file systems: for a target directory on another one
// than the state folder (a mount point inside the sync directory), the
// temporary file lies in the target's directory as
// ".quorvel-dl-<number>.tmp" (a name the scan and the watcher ignore), and
// a record ".quorvel-dl-<number>.at" in the state folder names that
// directory, so that only files this program made are ever removed.
//
// Content reaches the file in whole blocks of kWriteBlock bytes at block
// boundaries (the last piece excepted), however the pieces arrive, so that the
// kernel takes it in large pages, and the disk is set to write each MiB as it
// arrives, so that the flush has little left to wait for. The descriptor that
// wrote the content is closed before the rename: a file system watcher hears
// the new name only as a rename onto it, never as a write under it.
//
// Thread-safe: no shared state; a StagedFile belongs to one thread. Every
// failure is an error value that names the path; the temporary file is
// removed whenever the content does not reach its name, and whatever a
// killed daemon left is removed at the next start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/hash_cache.h"
#include "synccore/local/placement.h"
#include "synccore/local/staging_folder.h"
#include "synccore/remote/http.h"

namespace quorvel {

inline constexpr mode_t kNewFileMode = 0644;

// The unit in which staged content is written to its file.
inline constexpr size_t kWriteBlock = 64 * 1024;

// Content on its way to a name in a directory of the sync directory.
class StagedFile {
 public:
  // How the content waits for its name: under a temporary name, or (where
  // the file system can) in an unnamed file.
  enum class Staging { Named, Unnamed };
  // Creates the temporary file for a name in dir.
  static Result<StagedFile> create(ContainedDir dir, Staging staging = Staging::Named);
  // The same with the state folder of dir's sync directory already open.
  static Result<StagedFile> create(ContainedDir dir, Staging staging,
                                   std::shared_ptr<const StagingFolder> folder);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the temporary file unless its content reached a name.
  ~StagedFile();

  // Before the first piece: the content is expected to be `size` bytes long,
  // which the file system may set aside at once (a hint; content of another
  // length is still taken whole, and nothing set aside stays past its end).
  void reserve(int64_t size);
  // The next piece of the content; a part short of a whole block may wait
  // in memory until the next piece or finish().
  Result<> write(std::string_view piece);
  // After the last piece: writes what waits in memory, fails with
  // Errc::hash_mismatch ("hash mismatch for <sync path>: expected <hash>,
  // got <hash>") unless the content hashes to expectedHash, then flushes the
  // file to disk, unless the caller flushes many staged files at once
  // (flushStagedFiles) before placing any of them. No write follows.
  enum class FileFlush { Now, ByCaller };
  Result<> finish(const std::string& expectedHash, std::string_view syncPath,
                  FileFlush flush = FileFlush::Now);

  // Renames the content onto `name`, replacing what is there when
  // checkUnchanged(allowed) lets it. A replaced regular file lends its mode.
  // The rename is flushed to the directory unless the caller flushes the
  // directory itself later (many files into few directories), before
  // anything is recorded on disk about the new content. Fails with
  // Errc::moved_meanwhile ("directory of <syncPath> moved meanwhile"),
  // placing nothing, when the target directory is no longer at its path.
  // keep (may be nullptr) is told of a regular file right before it is
  // replaced (placement.h).
  enum class DirFlush { Now, ByCaller };
  Result<> replace(const std::string& name, const std::vector<std::string>& allowed,
                   std::string_view syncPath, DirFlush flush = DirFlush::Now,
                   const KeepReplaced* keep = nullptr);

  enum class Placed {
    Written,       // the content now has the name
    AlreadyThere,  // a regular file with the same content had the name; it stays
    Occupied,      // something else has the name; nothing changed
  };
  // Gives the content the name only if the name is free, never replacing
  // anything. expectedHash tells an existing copy of the same content. Fails
  // with Errc::moved_meanwhile, placing nothing, when the target directory is
  // no longer at its path.
  Result<Placed> placeNew(const std::string& name, const std::string& expectedHash);

  // The target directory.
  const ContainedDir& dir() const { return dir_; }
  // The stamp of the file as it took its name (after the rename), once
  // placed; none when it could not be read.
  const std::optional<FileStamp>& placedStamp() const { return placedStamp_; }
  // Where the content waits for its name, for messages: the temporary file's
  // path, or the state folder's followed by "(unnamed)"; empty once placed.
  std::string tempPath() const;

 private:
  StagedFile(ContainedDir dir, std::shared_ptr<const StagingFolder> staging, UniqueFd fd,
             std::string tempName, std::string recordName, dev_t dev, bool unnamed);
  // The directory that holds the temporary file.
  int tempDirFd() const;
  // The temporary name is gone: forget it and its record, close the file
  // and, unless told otherwise, flush the target directory.
  Result<> placed(DirFlush flush = DirFlush::Now);
  void removeRecord();
  // Writes all of data at the end of the file.
  Result<> writeOut(std::string_view data);
  // Swaps the writing descriptor for a read-only one of the same file.
  void dropWriteAccess();
  // Links the unnamed file as `name` in dirFd; -1 with errno set on failure
  // (EEXIST: the name is taken).
  int linkUnnamed(int dirFd, const std::string& name) const;
  // Gives the unnamed file a temporary name in the state folder.
  Result<> nameUnnamed();
  // Right before a rename or link onto a name in the target directory: fails
  // with Errc::moved_meanwhile unless the directory is still at its path.
  Result<> checkBeforeNaming(std::string_view syncPath) const;
  // Right after `name` was made where it was free: the same check, and when
  // it fails the name is taken back (if it still holds this file) and
  // nothing of the staged content is left.
  Result<> checkNewName(const std::string& name, std::string_view syncPath);

  struct FreeBlock {
    void operator()(char* p) const;
  };

  friend Result<> flushStagedFiles(const std::vector<StagedFile>& files);

  ContainedDir dir_;
  std::shared_ptr<const StagingFolder> staging_;
  UniqueFd fd_;
  std::string tempName_;    // empty once placed
  std::string recordName_;  // in the state folder; empty unless the file lies beside its target
  dev_t dev_;               // the file system the content is on
  bool unnamed_;            // the content is in an unnamed file (tempName_ is empty)
  std::unique_ptr<Sha256> sha_;
  // The content after the last whole block, until it fills one (made when
  // first needed, gone after finish); the file ends on a block boundary
  // meanwhile.
  std::unique_ptr<char, FreeBlock> block_;
  size_t blockUsed_ = 0;
  int64_t written_ = 0;        // bytes in the file
  int64_t writebackFrom_ = 0;  // where the content not yet sent to the disk begins
  int64_t reserved_ = 0;       // the size given to reserve(), if any
  std::string digest_;         // set by finish
  std::optional<FileStamp> placedStamp_;
};

// Flushes the content of files finished with FileFlush::ByCaller to disk:
// one syncfs for each file system they lie on, in place of a flush each.
Result<> flushStagedFiles(const std::vector<StagedFile>& files);

// Streams content into a staged file for the sync path's target (the
// directory relDir below syncDir, created as needed) and finishes it
// against expectedHash. produce hands the content to the sink it is given;
// the directory and the temporary file are made only when the first piece
// arrives (or when produce ends without any), so a request that fails
// before sending anything leaves the disk as it was. expectedSize, when
// known, is reserved for the content (StagedFile::reserve).
using ContentProducer = std::function<Result<>(const http::BodySink&)>;
Result<StagedFile> stageContent(const std::string& syncDir, const std::string& relDir,
                                const std::string& expectedHash, std::string_view syncPath,
                                const ContentProducer& produce,
                                std::optional<int64_t> expectedSize = std::nullopt,
                                StagedFile::Staging staging = StagedFile::Staging::Named);

}  // namespace quorvel
