#include "synccore/local/staging_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileutil.h"
#include "base/syncpath.h"
#include "synccore/local/contained_dir.h"
#include "synccore/local/diff.h"

namespace quorvel {

namespace {

constexpr std::string_view kStateDirName = ".quorvel";

// The number of a temporary file's or record's name, given what follows it
// ("" for a temporary file in the state folder); empty when the name is
// not one of this program's.
std::string_view numberIn(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kDownloadTempPrefix) || !name.ends_with(suffix)) return {};
  name.remove_prefix(kDownloadTempPrefix.size());
  name.remove_suffix(suffix.size());
  const bool digits =
      !name.empty() && name.size() <= 10 &&
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? name : std::string_view();
}

bool isRegularAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::string stagingPathOf(const std::string& syncDir) {
  return joinPath(syncDir.empty() ? "." : syncDir, kStateDirName);
}

// The temporary file a record names, removed if it is still there. Its
// directory is not checked to be at its path (ContainedDir::checkInPlace):
// the file is this program's own wherever the user moved the directory, and
// would be left for good once the record goes.
void removeRecorded(const std::string& syncDir, int stagingFd, const std::string& record,
                    std::string_view number, std::vector<std::string>& removed) {
  auto fd = UniqueFd(::openat(stagingFd, record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string relDir;
  char buf[4096];
  for (ssize_t n; fd.valid() && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
    relDir.append(buf, static_cast<size_t>(n));
  }
  const std::string temp =
      std::string(kDownloadTempPrefix) + std::string(number) + std::string(kTempBesideSuffix);
  const std::string syncPath = childSyncPath("/" + relDir, temp);
  if (auto dir = ContainedDir::open(syncDir, relDir, ContainedDir::Missing::Fail, syncPath)) {
    if (isRegularAt(dir->fd(), temp) && ::unlinkat(dir->fd(), temp.c_str(), 0) == 0) {
      removed.push_back(syncPath);
    }
  }
  ::unlinkat(stagingFd, record.c_str(), 0);
}

}  // namespace

Result<std::shared_ptr<const StagingFolder>> StagingFolder::open(const std::string& syncDir) {
  auto folder = std::make_shared<StagingFolder>();
  folder->path = stagingPathOf(syncDir);
  const char* path = folder->path.c_str();
  folder->fd = UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder->fd.valid() && errno == ENOENT) {
    if (::mkdir(path, 0755) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno("mkdir " + folder->path, errno));
    }
    folder->fd = UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder->fd.valid()) return fail(Error::fromErrno("open " + folder->path, errno));
  struct stat st;
  if (::fstat(folder->fd.get(), &st) != 0) {
    return fail(Error::fromErrno("stat " + folder->path, errno));
  }
  folder->dev = st.st_dev;
  return std::shared_ptr<const StagingFolder>(std::move(folder));
}

std::vector<std::string> removeLeftoverDownloads(const std::string& syncDir) {
  std::vector<std::string> removed;
  auto staging = LocalDir::open(stagingPathOf(syncDir));
  if (!staging) return removed;
  auto entries = staging->entries();
  if (!entries) return removed;
  const std::string stateDir = childSyncPath("/", kStateDirName);
  for (const LocalDir::Entry& e : *entries) {
    if (!numberIn(e.name, "").empty()) {
      if (isRegularAt(staging->fd(), e.name) && ::unlinkat(staging->fd(), e.name.c_str(), 0) == 0) {
        removed.push_back(childSyncPath(stateDir, e.name));
      }
    } else if (const auto number = numberIn(e.name, kTempRecordSuffix); !number.empty()) {
      removeRecorded(syncDir, staging->fd(), e.name, number, removed);
    }
  }
  return removed;
}

}  // namespace quorvel
