// What carrying out a plan came to, and how it is recorded.
//
// The executor touches the server and the sync directory only; it never
// writes the state. For every entry of a plan that ends it hands back an
// outcome record (done, with the version an upload stored; failed, with the
// cause; refused because the server's file changed meanwhile; for a
// conflict, whether its copy was made before it failed), and the
// plan's owner records each one in the state with a single call
// (recordOutcome): one journal line per transfer, one per deletion.
//
// An upload's answer can be lost on the way back (or the process killed
// before it comes) while the server stored the content. The owner therefore
// notes the uploads of a plan in the state before handing the plan over
// (noteUploadIntents): a later cycle that finds the content on the server
// records it as synced instead of taking it for a change made elsewhere.
//
// Plain values and free functions; PlanOutcome is not thread-safe (each
// thread of a plan fills its own and they are merged).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "synccore/engine/threetree.h"
#include "synccore/state/state.h"

namespace quorvel {

// What carrying out one plan entry came to.
struct EntryOutcome {
  enum class Status : uint8_t {
    Done,           // the action ended without error
    Failed,         // it failed; error says why
    RemoteChanged,  // the server refused it: its file changed since the plan was made
  };
  uint32_t entry = 0;  // the entry's DiffEntry::Entry
  Status status = Status::Done;
  // Done upload (or conflict ending in one): the version the server stored;
  // 0 for every other action, and when the server's answer named none.
  int64_t version = 0;
  std::optional<Error> error;  // Failed only
  // Failed or RemoteChanged conflict: the server's version was kept beside
  // the local file under a conflict name before the upload of the local
  // version failed (recordServerCopy).
  bool copyKept = false;
};

// Takes outcomes as they come, from any thread of a plan; the owner records
// them at once, so that a process killed in the middle of a long plan knows
// what it did.
using OutcomeSink = std::function<void(std::vector<EntryOutcome>)>;

// Who carries out a plan, which decides a few of its log lines: the sync
// cycle, or the live handling of single changes, whose owner logs a remote
// deletion and a conflict over a deleted file in words of its own.
enum class Caller { Cycle, Live };

// The outcomes of a plan, in the order the entries ended. Entries that never
// started (the stop signal) have none.
struct PlanOutcome {
  std::vector<EntryOutcome> entries;
  // Whether an entry that fails is logged ("Error syncing %s: %v") as it
  // fails; its owner's choice, carried along with the outcomes.
  bool logFailures = true;
  // Who runs the plan (Executor::PlanOptions::caller), carried along.
  Caller caller = Caller::Cycle;
  // Where entries go as each piece of the plan ends (flush), instead of
  // waiting for the whole plan; may be nullptr.
  const OutcomeSink* sink = nullptr;

  void done(const DiffEntry& d, int64_t version = 0);
  void failed(const DiffEntry& d, Error error, bool copyKept = false);
  void remoteChanged(const DiffEntry& d, bool copyKept = false);
  // Appends other's outcomes.
  void merge(PlanOutcome&& other);
  // Hands the entries so far to the sink, when there is one.
  void flush();
  // The entries (DiffEntry::Entry) that ended in each way.
  std::set<uint32_t> withStatus(EntryOutcome::Status status) const;
};

// Records what a finished entry leaves, with one state call: an upload or a
// conflict makes its local state the synced one (with the version the
// upload stored, when it names one); a conflict over a file deleted here,
// and a download, make the remote state synced; a deletion, or a path gone
// on both sides, leaves every tree; the same content on both sides is
// recorded as synced (with the version of the per-path record when that
// holds the same content).
void recordOutcome(StateStore& store, const ThreeTreeDiffEntry& entry, int64_t version = 0);

// Records what a conflict that ended without its upload did (copyKept):
// the server's version, kept beside the local file, becomes the synced
// one, so that the local file is an edit made on top of it and what is
// left is its upload, not another copy. The local observation and the
// upload noted as sent stay as they were.
void recordServerCopy(StateStore& store, const ThreeTreeDiffEntry& entry);

// Notes every upload among actions (uploads, and conflicts that end in one)
// as sent, before the plan is handed to the executor (StateStore::NoteUploadSent).
void noteUploadIntents(StateStore& store, std::span<const DiffEntry> actions);

}  // namespace quorvel
