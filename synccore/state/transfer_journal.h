// The transfers finished since the state file was last written.
//
// A transfer (upload or download) is recorded in the state store in memory
// at once, but reaches the state file only with the next save, which may be
// a whole sync cycle later. A daemon killed in between would forget that the
// file is on both sides: a file the user then removes would look new on the
// server and come back. TransferJournal appends one line per finished
// transfer to <sync dir>/.quorvel/sync_state.journal; loading the state
// replays the lines after the file, and a successful save empties the
// journal, whose lines the file then holds. The journal also keeps the
// uploads still unconfirmed, which a save writes again.
//
// Not thread-safe: the state store calls it under its own lock. Append and
// Rewrite report no error (a journal that cannot be written costs only the
// protection it gives); Read skips lines it cannot decode, such as one cut
// short by the kill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One finished transfer: the file at Path holds content Hash, server
// version Version, on both sides. Or, with Unconfirmed, an upload of
// content Hash to Path that was sent and whose answer has not been seen:
// the server may hold it without this side knowing.
struct JournaledTransfer {
  std::string Path;
  std::string Hash;
  int64_t Version = 0;
  std::string Mtime;
  bool Unconfirmed = false;

  bool operator==(const JournaledTransfer&) const = default;
};

// The entries of journal text, oldest first. Lines that do not decode (such
// as one cut short by a kill) are skipped.
std::vector<JournaledTransfer> decodeTransferJournal(std::string_view text);
// The journal line of one entry, newline included.
std::string encodeJournalLine(const JournaledTransfer& entry);
// The lines of all entries, in order.
std::string encodeTransferJournal(const std::vector<JournaledTransfer>& entries);

class TransferJournal {
 public:
  // The journal beside the state file at statePath.
  explicit TransferJournal(const std::string& statePath);

  const std::string& path() const { return path_; }

  void Append(const JournaledTransfer& transfer) const;
  // The recorded transfers, oldest first; none when there is no journal.
  std::vector<JournaledTransfer> Read() const;
  // Replaces the journal by these entries in one write; removes it when
  // there are none.
  void Rewrite(const std::vector<JournaledTransfer>& entries) const;

 private:
  std::string path_;
};

}  // namespace quorvel
