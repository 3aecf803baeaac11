#include "synccore/local/remote_path.h"

#include "base/syncpath.h"
#include "synccore/local/diff.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

constexpr std::string_view kStateDirName = ".quorvel";

Result<> checkName(std::string_view name, bool file) {
  if (name.empty() || name == "." || name == "..") return fail(Error("not a clean sync path"));
  if (name.size() > kMaxNameBytes) return fail(Error("name too long"));
  if (name == kStateDirName) return fail(errorf("reserved name {}", name));
  if (file ? shouldIgnoreFile(name) : shouldIgnoreDir(name)) {
    return fail(Error("name never synced"));
  }
  return {};
}

}  // namespace

Result<> checkRemotePath(const std::string& syncDir, std::string_view syncPath, RemoteKind kind) {
  return checkRemotePathBelow(syncDirPathBytes(syncDir), syncPath, kind);
}

Result<> checkRemotePathBelow(size_t syncDirBytes, std::string_view syncPath, RemoteKind kind) {
  if (syncPath.find('\0') != std::string_view::npos) return fail(Error("NUL byte in path"));
  if (!syncPath.starts_with('/') || syncPath.size() < 2) return fail(Error("not a sync path"));
  // Checked before the names: a path too deep for the system would have its
  // directories made level by level before anything failed.
  if (syncPath.size() > kMaxPathBytes || syncDirBytes + syncPath.size() > kMaxPathBytes) {
    return fail(Error("path too long"));
  }
  std::string_view rest = syncPath.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    QV_TRY(checkName(rest.substr(0, slash), last && kind == RemoteKind::File));
    if (last) return {};
    rest.remove_prefix(slash + 1);
  }
}

void logRefusedRemotePath(std::string_view syncPath, const Error& why, std::string_view source) {
  log::warn(
      "remote path refused",
      {{"module", "sync"}, {"path", pathForLog(syncPath)}, {"reason", why}, {"source", source}});
}

std::set<std::string> dropRefusedRemoteFiles(const std::string& syncDir,
                                             std::vector<FileInfo>& files) {
  const size_t syncDirBytes = syncDirPathBytes(syncDir);
  std::set<std::string> held;
  std::erase_if(files, [&](const FileInfo& f) {
    auto ok = checkRemotePathBelow(syncDirBytes, f.Path);
    if (ok) return false;
    logRefusedRemotePath(f.Path, ok.error(), "listing");
    // A path too deep for this sync directory is held as well: it is a
    // file of the server's, not a deletion of one this side may hold.
    const std::string clean = cleanPath("/" + f.Path);
    if (checkRemotePathBelow(0, clean)) held.insert(clean);
    return true;
  });
  return held;
}

}  // namespace quorvel
