// The engine loop's inbox: the events handed to the loop, kept in the order
// they came until the loop takes them.
//
// While a cycle runs nothing is taken, and every file it moves comes back
// as an event: the watcher reports each file a download placed, the server
// echoes each upload. The inbox therefore keeps its events packed, each one
// a few bytes of kind and lengths followed by its texts, in blocks of
// kInboxBlock bytes that are freed as they are read. A notification keeps
// only what the loop reads of it (folder, action, path, hash, version), its
// folder and hash as bytes where they are lower-case hex.
//
// Not thread-safe: the loop guards it with its mutex, and takes the whole
// inbox at once (swapping it for an empty one) to read it unlocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "synccore/engine/observe.h"
#include "synccore/engine/outcome.h"
#include "synccore/engine/sync_cycle.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

// What a worker did for the loop, back on the loop.
struct WorkDone {
  enum Kind {
    Observed,  // the paths of a set, looked at
    Carried,   // a set's plan (or the cycle's), carried out
    Listed,    // the cycle's listing and scan
    Folders,   // server folders made for directories made here
    Reloaded,  // the folders loaded again
    Counted,   // the changes here that wait for the server (local_backlog.h)
  } kind = Observed;
  uint64_t set = 0;      // the set it was for
  bool partial = false;  // Carried: some of the plan's outcomes; the rest follow
  std::vector<Observation> observations;
  PlanOutcome outcome;
  Result<CycleListing> listing = fail(Error("not listed"));
  std::vector<std::string> dirs;     // Folders: the directories whose folder now exists
  std::vector<std::string> backlog;  // Counted: the paths
  uint64_t cyclesBefore = 0;         // Counted: the cycles ended when the count began
};

// The size of the inbox's blocks; an event larger than that gets a block of
// its own size.
inline constexpr size_t kInboxBlock = 64 * 1024;

// Something handed to the loop, as the loop reads it.
struct Inbound {
  enum Kind {
    Local,
    Remote,
    CatchUp,
    FirstCycle,
    Done,
    Pause,
    Resume,
    CountBacklog,
    RulesChanged,  // the ignore rules are to be read again
  } kind;
  std::string text;       // Local: the absolute path; CatchUp: the reason
  bool nameOnly = false;  // Local: nothing but the file taking its name was seen
  // Remote: FolderID, Action, Path, Hash and Version of the notification
  // (the rest of its fields are left empty).
  std::unique_ptr<FileChangedEvent> event;
  std::unique_ptr<WorkDone> done;  // Done: what a worker did
};

class LoopInbox {
 public:
  // Appends in; its result (Done) is moved out of it, the rest is copied.
  void push(Inbound& in);
  // Takes the oldest event into out (every field of out is replaced);
  // false when there is none.
  bool pop(Inbound& out);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

 private:
  // Room for bytes more at the end, in the last block or a new one.
  std::string& roomFor(size_t bytes);

  std::deque<std::string> blocks_;  // packed events; the first is read from readAt_
  size_t readAt_ = 0;
  size_t count_ = 0;
  std::deque<std::unique_ptr<WorkDone>> done_;  // the results of Done events, in order
};

}  // namespace quorvel
