// The engine loop's private parts, shared by its files:
//   engine_loop.cpp    the thread, the events handed in, timers, quiet saves
//   loop_events.cpp    taking in the watcher's and the channel's changes
//   loop_sets.cpp      sets of changes: looked at, decided, handed over
//   loop_outcomes.cpp  what a set's plan came to, recorded
//   loop_cycle.cpp     the sync cycle's steps
// Only those files include this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "synccore/engine/engine_loop.h"
#include "synccore/engine/engine_loop_inbox.h"
#include "synccore/engine/planner.h"
#include "synccore/engine/threetree.h"
#include "synccore/local/exclude_rules.h"
#include "synccore/local/ignore_file.h"
#include "synccore/state/activity_log.h"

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
  uint64_t set = 0;                  // the set that holds the path now; 0: none
  int failures = 0;                  // failed tries of the work in a row
  // The failed work ends a conflict whose copy is made: its upload is what
  // is left, and a failure is told as the conflict's.
  bool copyKept = false;
  std::optional<SteadyTime> retryAt;
  // What the set that holds the path took of its work:
  bool takenLocal = false;     // the local event
  bool takenWritten = false;   // ... which wrote the file
  bool takenReported = false;  // ... reported for the path itself, not a directory above it
  uint64_t takenSeq = 0;       // the notifications up to this one
  bool fromLocal = false;      // judged for a local change (log texts differ)
};

// Paths looked at, decided and carried out together, as one plan.
struct ChangeSet {
  std::vector<std::string> paths;
  // Once decided: the plan's entries (their actions handed over).
  CyclePlan plan;
  // The contents its downloads fetch (or copy).
  std::set<std::string> fetching;
  // Its actions while they wait for another set (startWaitingSets).
  std::optional<std::vector<DiffEntry>> waiting;
};

// The cycle under way, from its listing to its save.
struct CycleRun {
  bool initial = false;
  uint64_t askedBefore = 0;  // catch-ups asked for when it began
  // The notifications taken in before it began (path, its count then);
  // once listed, only those its listing tells as much as or more than.
  std::vector<std::pair<std::string, uint64_t>> notesBefore;
  std::optional<CycleWork> work;
  std::string failure;  // why it failed, once it did
};

// The set number that stands for the cycle's plan.
inline constexpr uint64_t kCycleSet = 1;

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
  void quiet();
  // How long the loop may sleep before a timer, a gathering or a cycle is due.
  std::optional<std::chrono::nanoseconds> nextWake() const;
  void wantCycle(const std::string& reason, bool initial);
  // Hands work to a worker; its result comes back to the inbox.
  void submit(std::function<WorkDone()> job);
  // Where a worker's plan for set hands its outcomes as they come: to the
  // inbox, as partial results.
  OutcomeSink sinkFor(uint64_t set);

  // --- loop_events.cpp ----------------------------------------------------
  void absorbLocal(const std::string& absPath, bool nameOnly);
  // A notification; reloaded when the folders were loaded again for it.
  void absorbRemote(const FileChangedEvent& event, bool reloaded = false);
  // The sync path a notification names; none when it waits for the
  // folders to be loaded again, or for the catch-up cycle.
  std::optional<std::string> eventSyncPath(const FileChangedEvent& event, bool reloaded);
  // Has a worker learn the folders again, now or once a while has passed
  // since the last time; foldersReloaded when it has: the notifications
  // that waited go on.
  void scheduleReload();
  void startReload();
  void foldersReloaded();
  bool foldersKnown(const std::string& path);
  void markReady(const std::string& path);
  // Reads the user's ignore file and this device's excludes again; rules that changed take effect
  // at once for events, and a cycle brings in what is no longer ignored.
  void refreshIgnore();

  // --- loop_sets.cpp ------------------------------------------------------
  // When ready paths have gathered, takes them as a set and has a worker
  // look at them; whether a set was formed.
  bool dispatchSets();
  // Whether a new set may start now: not paused or stopping, no cycle
  // under way or due, room for one more set.
  bool canDispatch() const;
  // When the ready paths have gathered; none when no set may start (the
  // loop then waits for what changes that, not for a time).
  std::optional<SteadyTime> gatheredAt() const;
  // Takes paths (and the synced files below a directory among them that is
  // gone) into a new set and has a worker look at them, reading at most
  // readBudget bytes (0: all).
  void formSet(std::vector<std::string> paths, int64_t readBudget);
  // A set's paths looked at: decides the set and hands its plan over.
  void decideSet(uint64_t id, std::vector<Observation> observations);
  // Hands over the plans of decided sets that may go now.
  void startWaitingSets();
  // The other synced names of files of set id that changed and have more
  // than one link (inodes, as the hash cache knows their names): a write
  // through one name is reported for that name only, so the others are
  // made ready to be looked at again, as if reported.
  void recheckLinks(uint64_t id, const std::set<uint64_t>& inodes);

  // --- loop_outcomes.cpp --------------------------------------------------
  // Outcomes of a set's plan: records each and judges what is left of its
  // path's work; once the plan is done (not partial), the paths without
  // one wait as they were.
  void applySet(uint64_t id, PlanOutcome outcome, bool partial);
  void failed(const std::string& path, PathWork& w, const PackedDiffEntry& entry, const Error& err);
  // The path leaves its set: done with when nothing new came for it.
  void release(const std::string& path, bool settled);
  // Takes in the files the executor's downloads placed (and gives them to
  // the hash cache).
  void takePlaced();

  // --- loop_activity.cpp -------------------------------------------------
  // Keeps what the finished entries among outcomes did (set's plan; the
  // cycle's for kCycleSet) in the activity file, in one append. Call before
  // the outcomes are recorded: a deletion's size is its synced record's.
  // Entries whose path has left a set (not the cycle's) are judged already.
  void noteActivity(uint64_t set, const CyclePlan& plan, const std::vector<EntryOutcome>& outcomes);

  // --- loop_cycle.cpp -----------------------------------------------------
  void startCycle();
  void cycleListed(Result<CycleListing> listing);
  // Outcomes of the cycle's plan: recorded; once it is done (not partial),
  // the cycle ends.
  void cycleCarried(PlanOutcome outcome, bool partial);
  // The cycle ended (well or not): paths that waited are judged again.
  void endCycle();

  // --- loop_backlog.cpp ---------------------------------------------------
  // Has a worker count the changes here that wait for the server; asked
  // for while a count runs, another follows it.
  void countBacklog();
  // A count's paths, taken unless a cycle ended since it began.
  void backlogCounted(std::vector<std::string> paths, uint64_t cyclesBefore);
  // The paths whose changes wait: those with work, and the backlog's
  // others.
  size_t pendingCount() const;

  LoopParts p;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;  // inbox, stopping or cyclesDone changed
  // Guarded by mu:
  LoopInbox inbox;
  bool stopping = false;
  uint64_t cyclesDone = 0;
  uint64_t catchUpsAsked = 0;
  uint64_t cyclesBegun = 0;
  std::string lastCycleFailure;  // of the cycle that ended last; empty: none
  bool pausedNow = false;        // the last pause or resume handed in
  // While a cycle runs: changes handed in do not wake the loop.
  bool deferChanges = false;
  size_t urgent = 0;  // events in the inbox that wake the loop whatever

  // The loop's own (its thread, or runUntilIdle's caller):
  std::map<std::string, PathWork> work;
  // Files downloads placed, as they were then, until their taking the name is
  // judged: one reported as nothing but that and still so needs no read.
  // The key is the path; the record's own path is left empty.
  std::unordered_map<std::string, PlacedFile> placedByUs;
  std::deque<std::string> ready;
  // By the real clock, whatever p.clock is: when the oldest ready path
  // became ready, when the latest notification came in.
  std::optional<SteadyTime> readySince;
  std::optional<SteadyTime> lastNote;
  std::map<uint64_t, ChangeSet> sets;  // under way
  uint64_t nextSet = kCycleSet + 1;
  size_t pathsInSets = 0;
  std::multimap<SteadyTime, std::string> timers;  // retries; stale entries skipped
  struct WantedCycle {
    bool initial = false;
    std::string reason;
    SteadyTime notBefore;
  };
  std::optional<WantedCycle> cycle;      // asked for, not begun
  std::optional<CycleRun> running;       // begun
  LoopInbox deferred;                    // changes handed in while it runs, taken in once it ends
  int cyclesInARow = 0;                  // catch-ups asked for while the one before them ran
  bool dirty = false;                    // state changed since the journal was last flushed
  std::optional<SteadyTime> snapshotAt;  // when quiet, the snapshot is rewritten
  // A cycle ended since the snapshot was last rewritten: what it learnt
  // beyond the journal (the folders' hashes, the disk's observations) is a
  // change too.
  bool cycleUnsaved = false;
  bool busy = false;  // work began since the loop was last quiet
  bool errorShown = false;
  bool paused = false;
  std::optional<SteadyTime> lastFolderReload;
  bool reloading = false;              // a worker loads the folders again
  std::optional<SteadyTime> reloadAt;  // when the next load of the folders is due
  uint64_t reloadsStarted = 0;
  // Notifications that wait for the folders, in the order they came, each
  // with the loads begun before it came.
  struct ParkedNote {
    FileChangedEvent event;
    uint64_t reloadsBefore = 0;
  };
  std::vector<ParkedNote> parked;
  IgnoreFile ignore;  // the ignore file with the excludes, as last read
  // The changes here that waited for the server when last counted, while
  // no cycle could compare (local_backlog.h): pending beside work until a
  // cycle ends or the path's own work settles.
  std::set<std::string> backlog;
  bool counting = false;     // a worker counts them
  bool countAgain = false;   // ... and another count was asked for meanwhile
  uint64_t cyclesEnded = 0;  // cycles that got as far as carrying out their plan
  ActivityLog activity;      // what sync did lately (noteActivity)

  std::thread thread;
};

}  // namespace quorvel
