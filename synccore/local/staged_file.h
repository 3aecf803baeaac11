// Putting content from the server in place inside the sync directory: the
// one mechanism behind the single download, the batch download and the
// conflict copy.
//
// Content goes into a temporary file ".quorvel-dl-<random 32-bit number>"
// in the target's directory (created exclusively, mode 0600), is hashed as
// it is written and reaches its name only when the hash is the one asked
// for and the bytes are on disk; the rename is then flushed to the
// directory. A file that is replaced keeps its mode; a new file gets 0644
// (before the umask). A file is only replaced when its content is one the
// caller allows (the last synced content, or the content arriving), so a
// local edit made after planning is never overwritten. Nothing follows a
// symbolic link at the last element: a link there is replaced, not written
// through.
//
// Thread-safe: no shared state; a StagedFile belongs to one thread. Every
// failure is an error value that names the path; the temporary file is
// removed whenever the content does not reach its name.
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
#include "base/ignore_rules.h"
#include "synccore/local/contained_dir.h"
#include "synccore/remote/http.h"

namespace quorvel {

inline constexpr mode_t kNewFileMode = 0644;

// Removes the temporary download files that a daemon killed mid-transfer
// left below syncDir (directories that the scan skips are not entered, and
// links are not followed). Regular files only. Returns the sync paths
// removed; what cannot be listed or removed stays where it is.
std::vector<std::string> removeLeftoverDownloads(const std::string& syncDir);

// The refusal to replace or remove a file whose content changed locally.
Error localEditError(std::string_view syncPath);

// Checks the file `name` in dir before it is replaced or removed: succeeds
// when nothing is there or its content hashes to one of `allowed` (a link is
// hashed through to its target); otherwise fails with localEditError, or
// with the reason it could not be read.
Result<> checkUnchanged(const ContainedDir& dir, const std::string& name,
                        const std::vector<std::string>& allowed, std::string_view syncPath);

// Content on its way to a name in a directory of the sync directory.
class StagedFile {
 public:
  // Creates the temporary file in dir.
  static Result<StagedFile> create(ContainedDir dir);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the temporary file unless its content reached a name.
  ~StagedFile();

  Result<> write(std::string_view piece);
  // After the last piece: fails with Errc::hash_mismatch ("hash mismatch for
  // <sync path>: expected <hash>, got <hash>") unless the content hashes to
  // expectedHash, then flushes the file to disk.
  Result<> finish(const std::string& expectedHash, std::string_view syncPath);

  // Renames the content onto `name`, replacing what is there when
  // checkUnchanged(allowed) lets it. A replaced regular file lends its mode.
  // The rename is flushed to the directory unless the caller flushes the
  // directory itself later (many files into few directories), before
  // anything is recorded on disk about the new content.
  enum class DirFlush { Now, ByCaller };
  Result<> replace(const std::string& name, const std::vector<std::string>& allowed,
                   std::string_view syncPath, DirFlush flush = DirFlush::Now);

  enum class Placed {
    Written,       // the content now has the name
    AlreadyThere,  // a regular file with the same content had the name; it stays
    Occupied,      // something else has the name; nothing changed
  };
  // Gives the content the name only if the name is free, never replacing
  // anything. expectedHash tells an existing copy of the same content.
  Result<Placed> placeNew(const std::string& name, const std::string& expectedHash);

  const ContainedDir& dir() const { return dir_; }
  const std::string& tempName() const { return tempName_; }

 private:
  StagedFile(ContainedDir dir, UniqueFd fd, std::string tempName);
  // The temporary name is gone: forget it, close the file and, unless told
  // otherwise, flush the directory.
  Result<> placed(DirFlush flush = DirFlush::Now);

  ContainedDir dir_;
  UniqueFd fd_;
  std::string tempName_;  // empty once placed
  std::unique_ptr<Sha256> sha_;
  std::string digest_;  // set by finish
};

// Streams content into a staged file for the sync path's target (the
// directory relDir below syncDir, created as needed) and finishes it
// against expectedHash. produce hands the content to the sink it is given;
// the directory and the temporary file are made only when the first piece
// arrives (or when produce ends without any), so a request that fails
// before sending anything leaves the disk as it was.
// Flushes the directories relDirs (relative to syncDir) to disk, for
// callers that placed many files with DirFlush::ByCaller. A directory that
// cannot be flushed is left to the file system's own schedule.
void flushDirectories(const std::string& syncDir, const std::set<std::string>& relDirs);

using ContentProducer = std::function<Result<>(const http::BodySink&)>;
Result<StagedFile> stageContent(const std::string& syncDir, const std::string& relDir,
                                const std::string& expectedHash, std::string_view syncPath,
                                const ContentProducer& produce);

}  // namespace quorvel
