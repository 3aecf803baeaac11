// The state folder ".quorvel" as the place where downloads wait for their
// names, and the names of the temporary files a download makes.
//
// A temporary download file is named ".quorvel-dl-<random 32-bit number>".
// It lies in the state folder, where the scan never looks and no file of
// the user's can be taken for one; where a target's directory is on
// another file system, it lies beside the target with the suffix ".tmp",
// and a record ".quorvel-dl-<number>.at" in the state folder names that
// directory, so that only files this program made are ever removed.
//
// Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvel {

// The name of a temporary download file is this prefix and a decimal number
// (and, beside its target, ".tmp").
inline constexpr std::string_view kDownloadTempPrefix = ".quorvel-dl-";

// What follows the number of a temporary file beside its target, and of
// the record in the state folder that names the target's directory.
inline constexpr std::string_view kTempBesideSuffix = ".tmp";
inline constexpr std::string_view kTempRecordSuffix = ".at";

// The state folder, where staged content waits for its name, open for many
// staged files at once (made if missing).
struct StagingFolder {
  static Result<std::shared_ptr<const StagingFolder>> open(const std::string& syncDir);

  UniqueFd fd;
  std::string path;
  dev_t dev = 0;  // its file system
};

// Removes the temporary download files that a daemon killed mid-transfer
// left: those in the state folder, and those its records name beside their
// targets (regular files only; links are not followed). Returns their sync
// paths; what cannot be listed or removed stays where it is.
std::vector<std::string> removeLeftoverDownloads(const std::string& syncDir);

}  // namespace quorvel
