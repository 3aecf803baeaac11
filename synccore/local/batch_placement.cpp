#include "synccore/local/batch_placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "synccore/local/contained_dir.h"
#include "synccore/local/staged_file.h"

namespace quorvel {

namespace {

// Files staged before one flush: a whole batch download (50 files) at once,
// so that each batch waits for one flush only. Bounded because each staged
// file holds two descriptors (the temporary file and its directory) until it
// is placed.
constexpr size_t kGroupSize = 64;

using Outcome = PlaceOutcome;

Outcome failed(PlaceStep step, Error error) {
  return std::unexpected(PlaceFailure{step, std::move(error)});
}

// The directories opened so far, each verified once.
class DirCache {
 public:
  explicit DirCache(const std::string& syncDir) : syncDir_(syncDir) {}

  // A descriptor of relDir of its own; a directory removed since it was
  // opened is walked (and made) again.
  Result<ContainedDir> open(const std::string& relDir, std::string_view syncPath) {
    auto it = dirs_.find(relDir);
    if (it != dirs_.end()) {
      struct stat st;
      if (::fstat(it->second.fd(), &st) == 0 && st.st_nlink > 0) return it->second.duplicate();
      dirs_.erase(it);
    }
    ContainedDir dir =
        QV_TRY(ContainedDir::open(syncDir_, relDir, ContainedDir::Missing::Create, syncPath));
    ContainedDir copy = QV_TRY(dir.duplicate());
    dirs_.insert_or_assign(relDir, std::move(dir));
    return copy;
  }

  // Flushes the directories relDirs that were opened here to disk; one
  // that cannot be flushed is left to the file system's own schedule.
  void flush(const std::set<std::string>& relDirs) const {
    for (const std::string& relDir : relDirs) {
      if (auto it = dirs_.find(relDir); it != dirs_.end()) ::fsync(it->second.fd());
    }
  }

 private:
  const std::string& syncDir_;
  std::map<std::string, ContainedDir> dirs_;
};

struct Staged {
  size_t item;
  std::string name;
};

// Stages, flushes and places items [begin, end).
void placeGroup(const std::string& syncDir, std::span<const ContentToPlace> items, size_t begin,
                size_t end, DirCache& dirs, std::shared_ptr<const StagingFolder>& staging,
                std::set<std::string>& placedDirs, std::vector<Outcome>& out,
                const KeepReplaced* keep) {
  std::vector<StagedFile> files;
  std::vector<Staged> staged;
  for (size_t i = begin; i < end; ++i) {
    const ContentToPlace& item = items[i];
    auto target = splitSyncTarget(syncDir, item.syncPath);
    if (!target) {
      out[i] = failed(PlaceStep::Path, std::move(target).error());
      continue;
    }
    auto dir = dirs.open(target->relDir, item.syncPath);
    if (!dir) {
      out[i] = failed(PlaceStep::Directory, std::move(dir).error());
      continue;
    }
    auto file = [&]() -> Result<StagedFile> {
      if (!staging) staging = QV_TRY(StagingFolder::open(syncDir));
      StagedFile f =
          QV_TRY(StagedFile::create(std::move(*dir), StagedFile::Staging::Unnamed, staging));
      QV_TRY(f.write(item.content));
      QV_TRY(f.finish(item.expectedHash, item.syncPath, StagedFile::FileFlush::ByCaller));
      return f;
    }();
    if (!file) {
      out[i] = failed(PlaceStep::Write, std::move(file).error());
      continue;
    }
    files.push_back(std::move(*file));
    staged.push_back({i, std::move(target->name)});
  }
  if (auto flushed = flushStagedFiles(files); !flushed) {
    for (const Staged& s : staged) out[s.item] = failed(PlaceStep::Write, flushed.error());
    return;
  }
  for (size_t k = 0; k < files.size(); ++k) {
    const ContentToPlace& item = items[staged[k].item];
    auto placed = files[k].replace(staged[k].name, item.replaces, item.syncPath,
                                   StagedFile::DirFlush::ByCaller, keep);
    if (!placed) {
      out[staged[k].item] = failed(PlaceStep::Write, std::move(placed).error());
      continue;
    }
    placedDirs.insert(files[k].dir().relDir());
    out[staged[k].item] = files[k].placedStamp();
  }
}

}  // namespace

std::vector<Outcome> placeContents(const std::string& syncDir,
                                   std::span<const ContentToPlace> items,
                                   const KeepReplaced* keep) {
  std::vector<Outcome> out(items.size());
  DirCache dirs(syncDir);
  std::shared_ptr<const StagingFolder> staging;  // opened with the first file
  std::set<std::string> placedDirs;
  for (size_t begin = 0; begin < items.size(); begin += kGroupSize) {
    placeGroup(syncDir, items, begin, std::min(items.size(), begin + kGroupSize), dirs, staging,
               placedDirs, out, keep);
  }
  // The renames reach the disk before the caller records anything about
  // the new contents: one flush per directory, not one per file.
  dirs.flush(placedDirs);
  return out;
}

}  // namespace quorvel
