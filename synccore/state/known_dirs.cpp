/*
 * Keeps a sorted set of directory paths and copies it to and from a JSON file. Load() and Save()
 * do their file work outside the lock and hold it just to swap in or copy the set, so lookups need
 * not wait for the disk. add() and remove() keep the rule that the parents of a known directory
 * are known too.
 */
#include "synccore/state/known_dirs.h"

#include "base/fileutil.h"
#include "base/json.h"
#include "base/syncpath.h"

namespace quorvel {

KnownDirs::KnownDirs(const std::string& syncDir)
    : path_(joinPath(joinPath(syncDir, ".quorvel"), "known_dirs.json")) {}

void KnownDirs::Load() {
  std::set<std::string> read;
  bool whole = false;
  if (auto text = readFile(path_)) {
    if (auto doc = json::parse(*text); doc && doc->is_array()) {
      whole = true;
      for (const Json& v : *doc) {
        if (!v.is_string()) {
          whole = false;
          break;
        }
        read.insert(v.get<std::string>());
      }
    }
  }
  std::lock_guard lock(mu_);
  dirs_ = whole ? std::move(read) : std::set<std::string>{};
  dirty_ = false;
}

Result<> KnownDirs::Save() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    Json doc = Json::array();
    for (const std::string& dir : dirs_) doc.push_back(dir);
    text = json::dumpIndented(doc);
    // Cleared under the same lock as the copy: an add() during the write sets it again.
    dirty_ = false;
  }
  QV_TRY(makeDirs(parentDir(path_), 0755));
  auto written = writeFileAtomic(
      path_, text,
      AtomicWriteOptions{
          .tempPrefix = ".known_dirs_", .newFileMode = 0600, .keepExistingMode = false});
  if (!written) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return written;
}

bool KnownDirs::contains(const std::string& dir) const {
  std::lock_guard lock(mu_);
  return dirs_.contains(dir);
}

void KnownDirs::add(const std::string& dir) {
  std::lock_guard lock(mu_);
  for (std::string d(withoutTrailingSlashes(dir)); d.size() > 1; d = pathDir(d)) {
    if (!dirs_.insert(d).second) break;  // the ones above are known too
    dirty_ = true;
  }
}

void KnownDirs::remove(const std::string& dir) {
  const std::string d(withoutTrailingSlashes(dir));
  // The slash keeps /ab when /a is removed. The entry itself is erased separately, because /a-b
  // sorts between /a and /a/b.
  const std::string prefix = d + "/";
  std::lock_guard lock(mu_);
  dirty_ = dirs_.erase(d) > 0 || dirty_;
  for (auto it = dirs_.lower_bound(prefix); it != dirs_.end() && it->starts_with(prefix);) {
    it = dirs_.erase(it);
    dirty_ = true;
  }
}

std::set<std::string> KnownDirs::all() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

}  // namespace quorvel
