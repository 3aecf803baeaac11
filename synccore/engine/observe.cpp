#include "synccore/engine/observe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "base/parallel.h"
#include "base/timefmt.h"
#include "synccore/local/diff.h"
#include "synccore/local/unsynced_link.h"

namespace quorvel {

namespace {

// Files read at once.
constexpr size_t kReadsInFlight = 4;

// A path as the look-up found it, before its content is known.
struct Looked {
  struct stat st {};
  bool found = false;
};

}  // namespace

std::vector<Observation> observePaths(const std::string& syncDir,
                                      const std::vector<ObserveRequest>& requests, HashCache* cache,
                                      int64_t readBudget) {
  std::vector<Observation> out(requests.size());
  std::vector<Looked> looked(requests.size());
  // The inodes of the files that the cache knows at the paths found gone:
  // a file of the set with one of them was moved from there.
  std::unordered_map<uint64_t, const std::string*> goneInodes;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& path = requests[i].path;
    out[i].path = path;
    struct stat& st = looked[i].st;
    const bool found = ::stat((syncDir + path).c_str(), &st) == 0;
    const int err = errno;
    // Only what is no regular file may be a link that is not synced.
    if (!found || !S_ISREG(st.st_mode)) {
      if (auto reason = unsyncedLinkAt(syncDir + path)) {
        warnUnsyncedLink(syncDir + path, path, *reason);
        out[i].notSynced = reason;
        continue;
      }
    }
    if (!found) {
      // ENOTDIR: a directory above the path was replaced by a file, so the
      // path is gone as surely as with ENOENT.
      if (err != ENOENT && err != ENOTDIR) {
        out[i].error = Error::fromErrno("stat " + syncDir + path, err);
      } else if (cache) {
        if (auto stamp = cache->RecordedStamp(path)) goneInodes.emplace(stamp->inode, &path);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out[i].directory = true;
      continue;
    }
    looked[i].found = true;
  }

  // Small files first: the budget defers the large ones.
  std::vector<size_t> order;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (looked[i].found) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return looked[a].st.st_size < looked[b].st.st_size; });
  // The hashes known without a read first, and which files are read.
  int64_t read = 0;
  std::vector<std::optional<std::string>> known(requests.size());
  std::vector<size_t> toRead;
  for (const size_t i : order) {
    const struct stat& st = looked[i].st;
    const FileStamp stamp = stampOf(st);
    const bool regular = S_ISREG(st.st_mode);
    const std::optional<PlacedFile>& placed = requests[i].placed;
    if (regular && placed && placed->stamp == stamp) known[i] = placed->hash.str();
    if (!known[i] && regular && cache) known[i] = cache->Lookup(out[i].path, stamp);
    // A file that a gone path of the set held (its inode) was moved: it is
    // read here even past the budget, when the cache cannot vouch for it,
    // so that the move is decided with its old name.
    const auto from = goneInodes.find(stamp.inode);
    const bool moved = regular && from != goneInodes.end();
    if (!known[i] && moved) {
      known[i] = cache->LookupMoved(*from->second, stamp);
      if (known[i]) cache->Put(out[i].path, stamp, *known[i]);
    }
    if (known[i]) continue;
    if (!moved && regular && readBudget > 0 && read > 0 && read + st.st_size > readBudget) {
      out[i].deferred = true;
      continue;
    }
    read += st.st_size;
    toRead.push_back(i);
  }
  // The reads go a few at a time; many files together read faster so.
  std::vector<Result<std::string>> hashes(requests.size(), fail(Error("not read")));
  forEachInParallel(toRead.size(), kReadsInFlight, [&](size_t n) {
    const size_t i = toRead[n];
    const auto before = std::chrono::system_clock::now();
    FileHasher hasher;
    hashes[i] = hasher.hash(syncDir + out[i].path);
    if (hashes[i] && cache && S_ISREG(looked[i].st.st_mode)) {
      cache->Put(out[i].path, stampOf(looked[i].st), *hashes[i], before);
    }
  });
  for (const size_t i : order) {
    if (out[i].deferred) continue;
    Result<std::string> hash = known[i] ? Result<std::string>(*known[i]) : std::move(hashes[i]);
    if (!hash) {
      if (!hash.error().is(std::errc::no_such_file_or_directory)) {
        out[i].error = std::move(hash).error();
      }
      continue;
    }
    const struct stat& st = looked[i].st;
    out[i].file = NodeState{
        .Hash = std::move(*hash), .Size = st.st_size, .Mtime = formatRfc3339(modificationTime(st))};
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) out[i].linkedInode = st.st_ino;
  }
  return out;
}

}  // namespace quorvel
