// Tests only: small looks at local files, and a hold on the moments a placement names a file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "synccore/local/placement.h"
#include "synccore/local/staged_file.h"

namespace quorvel {

inline mode_t currentUmask() {
  const mode_t u = ::umask(0);
  ::umask(u);
  return u;
}

// Permission bits of path itself (a link is not followed); 0 when missing.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Temporary download files anywhere below dir.
inline std::vector<std::string> downloadTemps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kDownloadTempPrefix)) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Calls hook at the naming moments of every placement while it lives
// (TEST_setNamingHook).
class ScopedNamingHook {
 public:
  explicit ScopedNamingHook(std::function<void(NamingMoment)> hook) {
    TEST_setNamingHook(std::move(hook));
  }
  ~ScopedNamingHook() { TEST_setNamingHook({}); }
  ScopedNamingHook(const ScopedNamingHook&) = delete;
  ScopedNamingHook& operator=(const ScopedNamingHook&) = delete;
};

}  // namespace quorvel
