/*
 * Gathers how plan entries ended and turns that into calls on the state store. Each result carries
 * the Entry number of its DiffEntry, by which it can be matched again with the three-way entry
 * that holds the node states. The PlanOutcome methods work on a plain vector; only the free
 * functions touch the store. noteUploadIntents belongs before a plan runs, recordOutcome and
 * recordServerCopy after an entry has ended.
 */
#include "synccore/engine/outcome.h"

#include <utility>

namespace quorvel {

void PlanOutcome::done(const DiffEntry& d, int64_t version) {
  entries.push_back({.entry = d.Entry, .status = EntryOutcome::Status::Done, .version = version});
}

void PlanOutcome::failed(const DiffEntry& d, Error error, bool copyKept) {
  entries.push_back({.entry = d.Entry,
                     .status = EntryOutcome::Status::Failed,
                     .error = std::move(error),
                     .copyKept = copyKept});
}

void PlanOutcome::remoteChanged(const DiffEntry& d, bool copyKept) {
  entries.push_back(
      {.entry = d.Entry, .status = EntryOutcome::Status::RemoteChanged, .copyKept = copyKept});
}

void PlanOutcome::merge(PlanOutcome&& other) {
  if (entries.empty()) {
    entries = std::move(other.entries);
    return;
  }
  entries.insert(entries.end(), std::make_move_iterator(other.entries.begin()),
                 std::make_move_iterator(other.entries.end()));
  // The elements left here are moved-from; clearing them keeps a later flush of other from handing
  // them over a second time.
  other.entries.clear();
}

void PlanOutcome::flush() {
  // Without a sink the entries stay for the plan's owner. With one, the exchange empties the
  // vector first, so each entry is handed over once and withStatus afterwards sees only what came
  // later.
  if (!sink || entries.empty()) return;
  (*sink)(std::exchange(entries, {}));
}

std::set<uint32_t> PlanOutcome::withStatus(EntryOutcome::Status status) const {
  std::set<uint32_t> out;
  for (const EntryOutcome& e : entries) {
    if (e.status == status) out.insert(e.entry);
  }
  return out;
}

namespace {

// node with the version an upload stored, or else the version of the
// per-path record when that holds the same content.
NodeState withVersion(const StateStore& store, const std::string& path, NodeState node,
                      int64_t version) {
  // With version 0, a record of the same hash at version 7 gives 7; a record of another hash
  // leaves node.Version as it was.
  if (version > 0) {
    node.Version = version;
  } else if (auto record = store.GetFileState(path); record && record->Hash == node.Hash) {
    node.Version = record->Version;
  }
  return node;
}

}  // namespace

void recordOutcome(StateStore& store, const ThreeTreeDiffEntry& entry, int64_t version) {
  switch (entry.Action) {
    case TTDiffUpload:
    case TTDiffConflict:
      if (entry.LocalState) {
        store.MarkSynced(entry.Path, withVersion(store, entry.Path, *entry.LocalState, version));
      } else if (entry.Action == TTDiffConflict && entry.RemoteState) {
        // Deleted here, changed on the server: the server's version came
        // back and is now the synced one.
        store.MarkSynced(entry.Path, *entry.RemoteState);
      }
      break;
    case TTDiffDownload:
    case TTDiffKeepRemote:
      if (entry.RemoteState) store.MarkSynced(entry.Path, *entry.RemoteState);
      break;
    case TTDiffSyncedOnly:
      if (entry.LocalState) {
        store.MarkSynced(entry.Path, withVersion(store, entry.Path, *entry.LocalState, 0));
      } else if (entry.RemoteState) {
        store.MarkSynced(entry.Path, *entry.RemoteState);
      }
      break;
    case TTDiffDeleteLocal:
    case TTDiffDeleteRemote:
    case TTDiffBothDeleted:
      store.DeleteFromAllTrees(entry.Path);
      break;
    case TTDiffNone:
      break;
  }
}

void recordServerCopy(StateStore& store, const ThreeTreeDiffEntry& entry) {
  if (entry.Action != TTDiffConflict || !entry.RemoteState) return;
  // MarkSynced puts the node in every tree and takes the upload for
  // answered: the local side and the note are put back.
  const std::optional<std::string> sent = store.UnconfirmedUpload(entry.Path);
  // The note must be read before this call, which drops it, and SetLocalState must follow it, or
  // the server's node would stand in the local tree.
  store.MarkSynced(entry.Path, *entry.RemoteState);
  if (entry.LocalState) store.SetLocalState(entry.Path, *entry.LocalState);
  if (sent) store.NoteUploadSent(entry.Path, *sent);
}

void noteUploadIntents(StateStore& store, std::span<const DiffEntry> actions) {
  for (const DiffEntry& d : actions) {
    // A conflict with an empty LocalHash has no local content to send, so no upload is noted for
    // it.
    const bool uploads =
        d.Action == DiffUpload || (d.Action == DiffConflict && !d.LocalHash.empty());
    if (uploads && !d.LocalHash.empty()) store.NoteUploadSent(d.Path, d.LocalHash);
  }
}

}  // namespace quorvel
