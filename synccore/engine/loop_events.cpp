// How the engine loop takes in what the watcher and the notification
// channel deliver: each change becomes work for its path, made ready to be
// judged a few at a time.
#include <algorithm>
#include <filesystem>

#include "base/ignore_rules.h"
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/local/diff.h"
#include "synccore/local/exclude_rules.h"
#include "synccore/local/name_encoding.h"
#include "synccore/local/remote_path.h"
#include "synccore/log/logger.h"
#include "synccore/remote/folder_resolver.h"

namespace quorvel {

namespace {

// The sync path of absPath below syncDir, or nothing when it lies elsewhere.
std::optional<std::string> syncPathOf(const std::string& syncDir, const std::string& absPath) {
  std::string_view root = syncDir;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (absPath.size() <= root.size() || absPath.compare(0, root.size(), root) != 0 ||
      absPath[root.size()] != '/') {
    return std::nullopt;
  }
  return absPath.substr(root.size());
}

}  // namespace

bool EngineLoop::Impl::foldersKnown(const std::string& path) {
  if (p.resolver.Loaded()) return true;
  // Until the folders are known a sync path cannot be resolved (resolving
  // would create duplicates of the server's folders): the catch-up cycle
  // that loads them compares everything anyway.
  log::info("change left for the catch-up sync",
            {{"module", "sync"}, {"path", path}, {"reason", "folders not loaded yet"}});
  wantCycle("folders not loaded yet", false);
  return false;
}

void EngineLoop::Impl::absorbLocal(const std::string& absPath, bool nameOnly) {
  const auto path = syncPathOf(p.syncDir, absPath);
  if (!path || shouldIgnoreFile(lastPathElement(absPath))) return;
  if (*path == childSyncPath("/", kIgnoreFileName)) refreshIgnore();
  if (!ignore.empty()) {
    std::error_code ec;
    if (ignore.ignores(*path, std::filesystem::is_directory(absPath, ec))) return;
  }
  if (!foldersKnown(*path)) {
    // Without the folders nothing reaches the server: the change waits
    // with the others made here, which the status counts.
    countBacklog();
    return;
  }
  PathWork& w = work[*path];
  w.local = true;
  if (!nameOnly) w.written = true;
  markReady(*path);
}

std::optional<std::string> EngineLoop::Impl::eventSyncPath(const FileChangedEvent& event,
                                                           bool reloaded) {
  // While notifications wait for the folders, those that follow wait too:
  // they are taken in the order they came (a file's new name before its old
  // one goes, which makes it a move).
  if (!reloaded && (reloading || reloadAt)) {
    parked.push_back({event, reloadsStarted});
    return std::nullopt;
  }
  if (event.FolderID.empty() || p.resolver.IsRootFolder(event.FolderID)) return event.Path;
  const auto folder = p.resolver.GetFolderByID(event.FolderID);
  if (!folder && !reloaded) {
    // A folder made elsewhere since the folders were loaded: without its
    // path the file would land in the wrong place. The notification waits
    // for a worker to learn the folders again. A flood of such events must
    // not become a flood of listings: the folders are learnt at most once
    // in a while, and what comes meanwhile waits for the next time.
    parked.push_back({event, reloadsStarted});
    scheduleReload();
    return std::nullopt;
  }
  if (!folder) {
    // Not known even now (gone again, say): the server names the file within
    // its folder, so without the folder's path it would land in the wrong
    // place. The catch-up cycle lists every folder whole.
    log::debug("notification for an unknown folder left for the catch-up sync",
               {{"module", "sync"}, {"folder_id", event.FolderID}});
    wantCycle("notification for an unknown folder", false);
    return std::nullopt;
  }
  if (folder->Path.empty()) return event.Path;
  return syncPathInFolder(folder->Path, event.Path);
}

void EngineLoop::Impl::scheduleReload() {
  if (reloading || reloadAt) return;
  const SteadyTime now = p.clock.steadyNow();
  reloadAt = lastFolderReload && now - *lastFolderReload < kFolderReloadInterval
                 ? *lastFolderReload + kFolderReloadInterval
                 : now;
  if (*reloadAt <= now) startReload();
}

void EngineLoop::Impl::startReload() {
  reloading = true;
  reloadAt.reset();
  lastFolderReload = p.clock.steadyNow();
  ++reloadsStarted;
  submit([this] {
    if (auto learnt = p.resolver.Refresh(); !learnt) {
      log::printf("Could not reload folders: {}", learnt.error());
    }
    return WorkDone{.kind = WorkDone::Reloaded};
  });
}

void EngineLoop::Impl::foldersReloaded() {
  reloading = false;
  // Those that waited go on in order. One whose folder is still not known
  // and that came while the load ran may name a folder made since it began:
  // it waits for the next load, and those after it with it.
  std::vector<ParkedNote> waited = std::exchange(parked, {});
  for (size_t i = 0; i < waited.size(); ++i) {
    const FileChangedEvent& event = waited[i].event;
    const bool known = event.FolderID.empty() || p.resolver.IsRootFolder(event.FolderID) ||
                       p.resolver.GetFolderByID(event.FolderID);
    if (!known && waited[i].reloadsBefore == reloadsStarted) {
      parked.assign(std::make_move_iterator(waited.begin() + static_cast<ptrdiff_t>(i)),
                    std::make_move_iterator(waited.end()));
      scheduleReload();
      return;
    }
    absorbRemote(event, true);
  }
}

void EngineLoop::Impl::absorbRemote(const FileChangedEvent& event, bool reloaded) {
  if (!foldersKnown(event.Path)) return;
  const std::optional<std::string> eventPath = eventSyncPath(event, reloaded);
  if (!eventPath) return;
  const std::string& path = *eventPath;
  if (auto ok = checkRemotePath(p.syncDir, path); !ok) {
    logRefusedRemotePath(path, ok.error(), "notification");
    return;
  }
  // Held like the scan holds it: the local file is there under a name the
  // server cannot store.
  if (isServerTwinOfLocalName(p.syncDir, path)) return;
  if (ignore.ignores(path, false)) {
    log::debug("remote change ignored", {{"module", "sync"}, {"path", path}});
    return;
  }
  log::info("remote change received",
            {{"module", "sync"}, {"path", path}, {"action", event.Action}});
  RemoteNote note{.hash = event.Hash, .version = event.Version};
  if (event.Action == "delete") {
    note.deleted = true;
  } else if (event.Action != "create" && event.Action != "update") {
    return;
  }
  PathWork& w = work[path];
  w.remote = std::move(note);
  ++w.noteSeq;
  lastNote = std::chrono::steady_clock::now();
  markReady(path);
}

void EngineLoop::Impl::markReady(const std::string& path) {
  PathWork& w = work[path];
  w.retryAt.reset();
  if (w.set != 0 || w.queued) return;
  w.queued = true;
  if (ready.empty()) readySince = std::chrono::steady_clock::now();
  ready.push_back(path);
}

void EngineLoop::Impl::refreshIgnore() {
  IgnoreFile now = loadSyncRules(p.syncDir);
  if (now.text() == ignore.text()) return;
  ignore = std::move(now);
  log::info("ignore rules changed", {{"module", "sync"}});
  ignore.logProblems();
  // What the rules ignore now is forgotten at once: should they give a path
  // back before the catch-up has run, it must not be judged by its old
  // record.
  forgetIgnoredRecords(p.store, ignore);
  dirty = true;
  wantCycle("ignore rules changed", false);
}

}  // namespace quorvel
