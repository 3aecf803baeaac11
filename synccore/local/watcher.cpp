#include "synccore/local/watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fileutil.h"
#include "base/ignore_rules.h"
#include "synccore/local/diff.h"
#include "synccore/local/name_encoding.h"
#include "synccore/local/path_limits.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How much younger than the quiet period a path may be to settle with one
// that is quiet.
constexpr std::chrono::milliseconds kSettleSlack{50};

// Event kinds that make a path interesting: create, write, remove and both
// ends of a rename. A directory moved in counts as created.
constexpr uint32_t kInterestingMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The entries of dir, sorted, split into subdirectories and everything else;
// symbolic links are not directories here. An unreadable directory has none.
struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> others;
};
Listing listDir(const std::string& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    (isDir ? out.dirs : out.others).emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.others.begin(), out.others.end());
  return out;
}

}  // namespace

void FileWatcher::logWatchLimit(const std::string& dir, const Error& err) {
  log::warn("inotify watch limit reached: changes in new directories are not seen",
            {{"path", dir}, {"error", err}});
}

Result<std::unique_ptr<FileWatcher>> NewFileWatcher(std::string syncDir,
                                                    FileWatcher::ChangeCallback onChange,
                                                    FileWatcherOptions options) {
  Inotify inotify = QV_TRY(Inotify::open());
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(syncDir), std::move(onChange),
                                                      std::move(options), std::move(inotify)));
}

FileWatcher::FileWatcher(std::string syncDir, ChangeCallback onChange, FileWatcherOptions options,
                         Inotify inotify)
    : syncDir_(std::move(syncDir)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      inotify_(std::move(inotify)) {}

FileWatcher::~FileWatcher() {
  Stop();
}

Result<> FileWatcher::Start() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (started_) return fail(Error("watcher already started"));
  if (stopRequested_) return fail(Error("watcher already stopped"));
  QV_TRY(addDirRecursive(syncDir_));
  started_ = true;
  eventThread_ = std::thread([this] { eventLoop(); });
  debounceThread_ = std::thread([this] { debounceLoop(); });
  return {};
}

void FileWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  cv_.notify_all();
  if (std::this_thread::get_id() == debounceThreadId_.load()) {
    // Inside a callback: this thread cannot wait for itself. The kernel
    // instance stays open until the owner's Stop or destruction has joined
    // both threads, so waking the event thread here is safe.
    inotify_->wake();
    return;
  }
  std::lock_guard lifecycle(lifecycleMu_);
  if (!inotify_) return;  // stopped before
  inotify_->wake();
  if (eventThread_.joinable()) eventThread_.join();
  if (debounceThread_.joinable()) debounceThread_.join();
  inotify_.reset();
}

Result<> FileWatcher::addDirRecursive(const std::string& root, bool recordFiles) {
  // The sync directory itself may be a link to the real directory, which
  // the scan and the transfers follow too; links below it are never
  // followed.
  const bool followRoot = root == syncDir_;
  struct stat st;
  if ((followRoot ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st)) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return {};
  }
  // The scan's rule, for the root too (by its last element).
  if (shouldIgnoreDir(lastPathElement(root))) return {};
  // The files found go to the pending paths together at the end, with the
  // time the walk began, and nothing settles while the walk runs: a
  // directory moved in settles in one tick with its files, and with the
  // name it was moved from.
  const SteadyClock::time_point began = SteadyClock::now();
  std::vector<std::string> found;
  if (recordFiles) {
    std::lock_guard lock(mu_);
    ++walking_;
  }
  const auto recordFound = [&] {
    if (!recordFiles) return;
    {
      std::lock_guard lock(mu_);
      for (std::string& path : found) {
        Pending& p = pending_[std::move(path)];
        p.last = std::max(p.last, began);
        p.kind = ChangeKind::Any;
      }
      --walking_;
    }
    cv_.notify_all();
  };
  // Depth-first in lexical order, the root first.
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto wd = inotify_->addWatch(dir, followRoot && dir == root);
    if (!wd) {
      // A directory that vanished or was replaced since it was listed is
      // skipped like an entry the walk could not read.
      if (wd.error().is(std::errc::no_such_file_or_directory) ||
          wd.error().is(std::errc::not_a_directory)) {
        continue;
      }
      // The per-user limit leaves most of the tree unwatched: the owner
      // must know.
      if (wd.error().is(std::errc::no_space_on_device)) {
        recordFound();
        return fail(wd.error());
      }
      // Anything else (a path too long for the system, a directory that
      // may not be read) costs this directory and those below it their
      // live changes only: the sync cycles still reach them.
      log::warn(
          "directory not watched: its changes wait for the next sync cycle",
          {{"module", "sync"}, {"path", pathForLog(dir)}, {"error", wd.error().code().message()}});
      continue;
    }
    // A directory renamed inside the tree keeps its watch descriptor; the
    // walk of its new name moves the entry (and those below) to the new path.
    watchedDirs_[*wd] = dir;
    Listing listing = listDir(dir);
    if (recordFiles) {
      // Files that were in place before the watch existed (a directory moved
      // in, or written into right after its creation) get no event of their
      // own; without this they would wait for the next full cycle.
      for (const std::string& name : listing.others) {
        if (syncable(dir, name, false)) found.push_back(joinPath(dir, name));
      }
    }
    for (auto it = listing.dirs.rbegin(); it != listing.dirs.rend(); ++it) {
      if (syncable(dir, *it, true)) stack.push_back(joinPath(dir, *it));
    }
  }
  recordFound();
  return {};
}

void FileWatcher::handleEvent(const InotifyEvent& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    handleOverflow();
    return;
  }
  if (event.mask & IN_IGNORED) {  // the watch is gone (directory deleted, file system unmounted)
    watchedDirs_.erase(event.wd);
    return;
  }
  auto dir = watchedDirs_.find(event.wd);
  if (dir == watchedDirs_.end()) return;
  if (event.mask & IN_DELETE_SELF) {
    // The parent's watch reports the deletion under the directory's name;
    // nothing more may be attributed to this descriptor.
    watchedDirs_.erase(dir);
    return;
  }
  if (event.name.empty()) return;
  if ((event.mask & kInterestingMask) == 0) return;
  if (!syncable(dir->second, event.name, (event.mask & IN_ISDIR) != 0)) return;
  const std::string path = joinPath(dir->second, event.name);
  // A file created by open() is then written, or at least closed; a new
  // link (a download taking its name) is not.
  const uint32_t what = event.mask & kInterestingMask;
  const bool nameOnly = (what == IN_MOVED_TO || what == IN_CREATE) && !(event.mask & IN_ISDIR);
  record(path, nameOnly ? ChangeKind::NameOnly : ChangeKind::Any);
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && (event.mask & IN_ISDIR)) {
    auto added = addDirRecursive(path, /*recordFiles=*/true);
    if (!added && added.error().is(std::errc::no_space_on_device))
      logWatchLimit(path, added.error());
  }
}

bool FileWatcher::syncable(const std::string& dir, const std::string& name, bool isDir) const {
  if (shouldIgnoreEntry(name, isDir)) return false;
  if (isUtf8Name(name)) return true;
  const std::string path = joinPath(dir, name);
  std::string syncPath = path.substr(std::min(syncDir_.size(), path.size()));
  if (!syncPath.starts_with('/')) syncPath.insert(0, 1, '/');
  warnNotUtf8(path, syncPath);
  return false;
}

void FileWatcher::record(const std::string& path, ChangeKind kind) {
  bool wasIdle;
  {
    std::lock_guard lock(mu_);
    wasIdle = pending_.empty() && !lostAt_;
    Pending& p = pending_[path];
    p.last = SteadyClock::now();
    if (kind == ChangeKind::Any) p.kind = ChangeKind::Any;
  }
  if (wasIdle) cv_.notify_all();
}

void FileWatcher::debounceLoop() {
  debounceThreadId_ = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  SteadyClock::time_point nextTick;
  while (!stopRequested_) {
    if (pending_.empty() && !lostAt_) {
      // Nothing to wait for: sleep until the first event instead of ticking,
      // so an idle watcher costs no CPU. The ticks start again from it.
      cv_.wait(lock, [&] { return stopRequested_ || !pending_.empty() || lostAt_; });
      nextTick = SteadyClock::now() + options_.tick;
      continue;
    }
    if (cv_.wait_until(lock, nextTick, [&] { return stopRequested_.load(); })) break;
    if (walking_ > 0) {
      // A directory's walk hands its files in at its end; nothing settles
      // before, so that they go together.
      nextTick += options_.tick;
      nextTick = std::max(nextTick, SteadyClock::now());
      continue;
    }

    const auto now = SteadyClock::now();
    // Paths that changed together settle together: once one is quiet, those
    // a little younger go with it (a rename's two names, a directory moved
    // in and its files), rather than one tick later.
    const auto slack = std::min<std::chrono::milliseconds>(options_.quietPeriod / 10, kSettleSlack);
    const bool anyQuiet = std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) {
      return now - p.second.last >= options_.quietPeriod;
    });
    const auto quiet = anyQuiet ? options_.quietPeriod - slack : options_.quietPeriod;
    std::vector<std::tuple<SteadyClock::time_point, std::string, ChangeKind>> ready;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.last >= quiet) {
        ready.emplace_back(it->second.last, it->first, it->second.kind);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    const bool lost = lostAt_ && now - *lostAt_ >= options_.quietPeriod;
    if (lost) lostAt_.reset();
    lock.unlock();

    // Oldest first, so a new directory comes before the files created in it.
    std::sort(ready.begin(), ready.end());
    if (options_.onChanges) {
      if (!ready.empty()) {
        std::vector<std::pair<std::string, ChangeKind>> changes;
        changes.reserve(ready.size());
        for (auto& [at, path, kind] : ready) changes.emplace_back(std::move(path), kind);
        options_.onChanges(std::move(changes));
      }
    } else {
      for (const auto& [at, path, kind] : ready) {
        if (onChange_) onChange_(path, kind);
      }
    }
    if (lost && options_.onOverflow) options_.onOverflow();

    lock.lock();
    // Ticks missed while callbacks ran do not pile up: at most one follows
    // at once.
    nextTick += options_.tick;
    nextTick = std::max(nextTick, SteadyClock::now());
  }
  // A later thread may be given the same id; it must not pass for this one.
  debounceThreadId_ = std::thread::id();
}

}  // namespace quorvel
