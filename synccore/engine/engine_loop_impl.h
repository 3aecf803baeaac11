// The engine loop's private parts, shared by engine_loop.cpp (threads,
// events, timers, cycles) and loop_judge.cpp (what one path needs and what
// its transfer left). Only those two files include this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "synccore/engine/engine_loop.h"
#include "synccore/engine/engine_loop_inbox.h"
#include "synccore/engine/threetree.h"
#include "synccore/local/ignore_file.h"

namespace quorvel {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the server said of a path, not yet judged.
struct RemoteNote {
  bool deleted = false;
  std::string hash;
  int64_t version = 0;
};

// The work waiting for one path.
struct PathWork {
  bool local = false;                // the watcher reported the path
  bool written = false;              // ... and more than a rename onto its name
  std::optional<RemoteNote> remote;  // the latest notification
  uint64_t noteSeq = 0;              // counts notifications, to tell a newer one
  bool queued = false;               // in the ready queue
  bool inFlight = false;             // a transfer runs for it
  int failures = 0;                  // failed tries of the work in a row
  std::optional<SteadyTime> retryAt;
};

struct EngineLoop::Impl {
  explicit Impl(LoopParts parts);

  // --- engine_loop.cpp ----------------------------------------------------
  void post(Inbound in);  // appends to the inbox and wakes the loop
  void threadMain();
  // One round of work; whether anything was done.
  bool step();
  void absorb(Inbound& in);
  bool fireTimers();
  bool cycleDue() const;
  void runCycle();
  void quiet();
  // How long the loop may sleep before a timer or a cycle is due.
  std::optional<std::chrono::nanoseconds> nextWake() const;
  void wantCycle(const std::string& reason, bool initial);

  // --- loop_judge.cpp -----------------------------------------------------
  void absorbLocal(const std::string& absPath, bool nameOnly);
  void absorbRemote(const FileChangedEvent& event);
  std::optional<std::string> eventSyncPath(const FileChangedEvent& event);
  bool foldersKnown(const std::string& path);
  void markReady(const std::string& path);
  bool dispatchReady();
  void judge(const std::string& path);
  void finish(const std::string& path);
  void applyDone(JobResult& done);
  // Takes in the files the executor's downloads placed (and gives them to
  // the hash cache).
  void takePlaced();
  void failed(PathWork& w, const JobResult& done);
  // Reads the user's ignore file again; rules that changed take effect at
  // once for events, and a cycle brings in what is no longer ignored.
  void refreshIgnore();

  LoopParts p;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;  // inbox, stopping or cyclesDone changed
  // Guarded by mu:
  LoopInbox inbox;
  bool stopping = false;
  uint64_t cyclesDone = 0;
  uint64_t catchUpsAsked = 0;
  bool pausedNow = false;  // the last pause or resume handed in

  // The loop's own (its thread, or runUntilIdle's caller):
  std::map<std::string, PathWork> work;
  // Files downloads placed, as they were then, until their taking the name is
  // judged: one reported as nothing but that and still so needs no read.
  // The key is the path; the record's own path is left empty.
  std::unordered_map<std::string, PlacedFile> placedByUs;
  std::deque<std::string> ready;
  size_t readiedSinceCycle = 0;  // paths queued since the last cycle ended
  std::optional<SteadyTime> lastCycleEnd;
  std::multimap<SteadyTime, std::string> timers;  // retries; stale entries skipped
  size_t inFlight = 0;
  struct WantedCycle {
    bool initial = false;
    std::string reason;
    SteadyTime notBefore;
  };
  std::optional<WantedCycle> cycle;
  int cyclesInARow = 0;                  // catch-ups asked for while the one before them ran
  bool dirty = false;                    // state changed since the journal was last flushed
  std::optional<SteadyTime> snapshotAt;  // when quiet, the snapshot is rewritten
  bool busy = false;                     // work began since the loop was last quiet
  bool errorShown = false;
  bool paused = false;
  std::optional<SteadyTime> lastFolderReload;
  IgnoreFile ignore;  // the user's ignore file as last read

  std::thread thread;
};

}  // namespace quorvel
