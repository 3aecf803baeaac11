#include "synccore/local/remote_path.h"

#include "synccore/local/diff.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"
#include "base/syncpath.h"

namespace quorvel {

namespace {

constexpr std::string_view kStateDirName = ".quorvel";

Result<> checkName(std::string_view name, bool file) {
  if (name.empty() || name == "." || name == "..") return fail(Error("not a clean sync path"));
  if (name.size() > kMaxNameBytes) return fail(Error("name too long"));
  if (name == kStateDirName || name.starts_with(kDownloadTempPrefix)) {
    return fail(errorf("reserved name {}", name));
  }
  if (file ? shouldIgnoreFile(name) : shouldIgnoreDir(name)) {
    return fail(Error("name never synced"));
  }
  return {};
}

}  // namespace

Result<> checkRemotePath(std::string_view syncPath, RemoteKind kind) {
  if (syncPath.find('\0') != std::string_view::npos) return fail(Error("NUL byte in path"));
  if (!syncPath.starts_with('/') || syncPath.size() < 2) return fail(Error("not a sync path"));
  if (syncPath.size() > kMaxPathBytes) return fail(Error("path too long"));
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
  log::warn("remote path refused",
            {{"module", "sync"}, {"path", syncPath}, {"reason", why}, {"source", source}});
}

std::set<std::string> dropRefusedRemoteFiles(std::vector<FileInfo>& files) {
  std::set<std::string> held;
  std::erase_if(files, [&](const FileInfo& f) {
    auto ok = checkRemotePath(f.Path);
    if (ok) return false;
    logRefusedRemotePath(f.Path, ok.error(), "listing");
    const std::string clean = cleanPath("/" + f.Path);
    if (checkRemotePath(clean)) held.insert(clean);
    return true;
  });
  return held;
}

}  // namespace quorvel
