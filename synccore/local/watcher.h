// FileWatcher: turns kernel file-change notifications for the sync directory
// into one call per changed path, made once the path has been quiet for a
// while (500 ms by default).
//
// Every directory of the tree gets its own non-recursive inotify watch (a
// sync directory that is a symbolic link is watched through it, as the scan
// reads through it; links below it are never followed); directories created
// or moved in later are walked and watched as they appear, and the files
// found in them are handed on like changed files (they were there before
// the watch, so no event of their own reports them).
// Names are ignored by the scan's rules (ignore_rules.h), so that a change
// is seen live exactly where the next scan would sync it: a dot-file such as
// ".env" is reported, a ".git" directory is not watched (nor anything below
// it), and neither is a sync directory whose own name is skipped. Names that
// are not valid UTF-8 are skipped too, with one warning per path
// (name_encoding.h). Creates, writes, deletions and both ends of a rename
// are interesting; attribute changes alone are not. The event thread
// records the time of the latest event per path; the debounce thread looks
// at the recorded paths every tick (200 ms by default) and hands each path
// that has been quiet for the quiet period to onChange. Paths are the watched directory joined with
// the entry name, so they begin with the sync directory as given; a deleted or renamed away path is
// reported too, and the callback finds it missing. The callback also hears
// whether every event of the path since it was last handed on gave a file
// its name, by a rename onto it or a new link (ChangeKind::NameOnly):
// nothing was written to the file under that name meanwhile.
//
// When the kernel's event queue overflows, events were lost: the watcher logs
// "watcher error: ...", walks the tree again so that directories whose
// creation it missed get watches, and then, on the debounce thread, calls
// onOverflow (if set) so that its owner can catch up with a full comparison.
// An error of the kernel instance itself (waiting for or reading its events
// fails) loses events too, and the instance is not trusted after it: the
// event thread logs "watcher error: ...", replaces the instance by a fresh
// one with the whole tree watched again (and logs "file watcher restarted:
// ..."), and onOverflow follows as for an overflow. The event thread never ends before Stop: when
// no fresh instance can be made (out of descriptors), or the fresh one fails at once too, it tries
// again after recoveryWait, then after twice as long each time (at most kMaxRecoveryWait), and asks
// for a catch-up after every attempt.
//
// Thread-safety: onChange and onOverflow are called on the debounce thread,
// strictly one call at a time, never concurrently with each other; they run
// concurrently with the owner's other threads and must guard shared data
// themselves. Start and Stop are for the owner; Stop may also be called from
// inside a callback. The watcher must not be destroyed from inside its own
// callback.
//
// Failures: NewFileWatcher returns the error of creating the kernel instance;
// Start fails only when the per-user watch limit is reached (the error says
// so). Any other directory that cannot be watched (its path too long for
// the system, no permission to read it) is skipped with what lies below it
// and a WARN record, at start as later: its changes wait for the next sync
// cycle. While running, kernel errors are logged and mended as above; a
// directory created later that cannot be watched for the watch limit is
// logged as such.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "synccore/local/inotify.h"

namespace quorvel {

// What the events of a path handed on were.
enum class ChangeKind {
  Any,       // written, created by open, removed, renamed away, or found in a new directory
  NameOnly,  // only given its name: renamed onto it, or linked as it
};

// The longest wait between attempts to replace a failed kernel instance.
inline constexpr std::chrono::seconds kMaxRecoveryWait{30};

struct FileWatcherOptions {
  // How often the debounce thread looks for settled paths.
  std::chrono::milliseconds tick{200};
  // How long a path must have had no event before it is handed on.
  std::chrono::milliseconds quietPeriod{500};
  // Called after events were lost (the kernel's queue overflowed, or its
  // instance failed and was replaced), once the loss has been quiet for the
  // quiet period; changes made before it may never reach onChange. Runs on
  // the debounce thread, serialised with onChange. May be empty.
  std::function<void()> onOverflow;
  // The wait before replacing a failed kernel instance when the previous
  // replacement failed or failed again before any event came; doubles with
  // each failure in a row, up to kMaxRecoveryWait.
  std::chrono::milliseconds recoveryWait{1000};
  // When set, called instead of onChange with all the paths that settled
  // in one tick, in the order onChange would hear them: an owner that acts
  // on changes as sets sees a rename's two names, or a directory moved in
  // with its files, together.
  std::function<void(std::vector<std::pair<std::string, ChangeKind>>)> onChanges;
};

class FileWatcher {
 public:
  using ChangeCallback = std::function<void(const std::string& path, ChangeKind kind)>;

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the watcher (see Stop).
  ~FileWatcher();

  // Watches every non-ignored directory of the tree it can, then starts the
  // event and debounce threads. On failure (the watch limit) no thread runs,
  // and the watches already added stay until Stop or destruction. A watcher
  // starts at most once.
  Result<> Start();

  // Raises the stop signal and waits for both threads to end; a callback in
  // progress, and the rest of the paths that were handed on together with
  // it, still run to the end first. Then closes the kernel instance. Called
  // from inside a callback, it only raises the signal (the threads end once
  // the callback returns, and destruction waits for them). Idempotent.
  void Stop();

  // Feeds raw inotify records to the event thread as if the kernel had
  // delivered them, so tests can provoke events the kernel rarely produces
  // (a queue overflow). Only between Start and Stop.
  void TEST_injectRawEvents(std::string bytes);
  // Makes the event thread's next read of the kernel instance fail with
  // errnoValue, as a failing instance would. Only between Start and Stop.
  void TEST_injectReadError(int errnoValue);
  // Makes the next `count` fresh kernel instances that the event thread
  // makes after a failure fail with errnoValue, as inotify_init1 does when
  // the process is out of descriptors (EMFILE). Only between Start and Stop.
  void TEST_failNewInstances(int count, int errnoValue);

 private:
  friend Result<std::unique_ptr<FileWatcher>> NewFileWatcher(std::string syncDir,
                                                             ChangeCallback onChange,
                                                             FileWatcherOptions options);
  FileWatcher(std::string syncDir, ChangeCallback onChange, FileWatcherOptions options,
              Inotify inotify);

  // Watches root and every directory below it; with recordFiles, also hands
  // on every file found (for a directory that appeared while running).
  Result<> addDirRecursive(const std::string& root, bool recordFiles = false);
  void eventLoop();
  // Waits for the kernel instance or a wake-up and handles what came; fails
  // when the instance (or an injected error) does.
  Result<> readRound();
  // Replaces the failed kernel instance by a fresh one watching the whole
  // tree, asking for a catch-up after each attempt; failures is how many
  // rounds failed in a row. Tries until it succeeds (true) or Stop (false).
  bool replaceInstance(int failures);
  // A fresh kernel instance in place of the failed one (or the failure
  // TEST_failNewInstances asked for).
  Result<> reopenInstance();
  void debounceLoop();
  void handleEvent(const InotifyEvent& event);
  // Whether the entry `name` of the watched directory dir takes part in
  // sync: not ignored, and a name the server can store (a name that is not
  // UTF-8 is warned about once).
  bool syncable(const std::string& dir, const std::string& name, bool isDir) const;
  void handleOverflow();
  static void logWatchLimit(const std::string& dir, const Error& err);
  // Notes that events were lost now, for onOverflow.
  void noteLostEvents();
  void record(const std::string& path, ChangeKind kind);

  const std::string syncDir_;
  const ChangeCallback onChange_;
  const FileWatcherOptions options_;

  // Kernel instance; closed by Stop once the event thread has ended. Its
  // inotify descriptor is replaced by the event thread after a failure.
  std::optional<Inotify> inotify_;
  // Watch descriptor -> directory path. Used by Start before the threads
  // exist and afterwards by the event thread only.
  std::unordered_map<int, std::string> watchedDirs_;

  std::mutex mu_;
  std::condition_variable cv_;  // wakes the debounce thread (stop, first pending path)
  // Guarded by mu_:
  // For each path with unhandled events, the time of its latest event.
  struct Pending {
    std::chrono::steady_clock::time_point last;  // the latest event
    ChangeKind kind = ChangeKind::NameOnly;
  };
  std::unordered_map<std::string, Pending> pending_;
  // Walks of new directories under way on the event thread (addDirRecursive).
  int walking_ = 0;
  // Time of the latest loss of events not reported yet (onOverflow).
  std::optional<std::chrono::steady_clock::time_point> lostAt_;
  // Raw records and a read error queued by the TEST_ entry points for the
  // event thread.
  std::string injected_;
  std::optional<int> injectedError_;
  int instancesToFail_ = 0;
  int instanceErrno_ = 0;
  // Written under mu_ (so the debounce thread's wait cannot miss it); read
  // without it by the event thread.
  std::atomic<bool> stopRequested_{false};

  // Owner-side lifecycle, touched only by Start, Stop and the destructor
  // (never from the watcher's own threads, except Stop's signal).
  std::mutex lifecycleMu_;
  bool started_ = false;  // guarded by lifecycleMu_
  std::thread eventThread_;
  std::thread debounceThread_;
  std::atomic<std::thread::id> debounceThreadId_{};
};

// Creates the kernel instance; adds no watch yet. syncDir is used as given.
Result<std::unique_ptr<FileWatcher>> NewFileWatcher(std::string syncDir,
                                                    FileWatcher::ChangeCallback onChange,
                                                    FileWatcherOptions options = {});

}  // namespace quorvel
