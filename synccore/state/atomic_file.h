// A file written in pieces that replaces its target only once it is whole:
// writeFileAtomic (base/fileutil.h) for a text that is never in memory at
// once, such as the state snapshot.
//
// Create makes a uniquely named temporary file beside the target; Write
// appends to it; Commit flushes it (fsync), closes it, renames it over the
// target and flushes the directory, so that a crash or a power cut at any
// moment leaves either the whole old file or the whole new one. A file
// dropped before a successful Commit, or whose Commit failed, is removed;
// the target stays as it was. Errors name the operation and the file, as
// writeFileAtomic's do.
//
// Not thread-safe; move-only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fileutil.h"
#include "base/unique_fd.h"

namespace quorvel {

class AtomicFile {
 public:
  // The temporary file <dir of path>/<tempPrefix><six random
  // characters><tempSuffix>, with options.newFileMode (or the target's
  // mode when options.keepExistingMode and the target exists).
  static Result<AtomicFile> Create(const std::string& path, const AtomicWriteOptions& options);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& tempPath() const { return temp_; }

  Result<> Write(std::string_view data);
  Result<> Commit();

 private:
  AtomicFile(std::string path, std::string temp, UniqueFd fd);

  std::string path_;
  std::string temp_;  // empty once renamed or removed
  UniqueFd fd_;
};

}  // namespace quorvel
