// The state journal: every change of the persisted state since the state
// file was written, one line each.
//
// The state store keeps its state in memory and writes the whole state file
// only now and then (a snapshot); each change in between is appended here
// as one JSON line, so that a daemon killed at any moment loses nothing it
// had recorded: loading replays the lines after the snapshot. Appends are
// single write calls with O_APPEND and no fsync (the page cache outlives a
// killed process) to a descriptor kept open; Sync flushes them to the disk.
// A line is written by hand into a buffer kept for the next one, with the
// bytes the shared JSON writer would give. A journal whose last line a
// kill cut short gets a newline before the next append, so that the cut
// line never swallows a whole one.
//
// A snapshot writes a mark line naming the SHA-256 of its text. The journal
// keeps the lines since the snapshot before the current one, so that a
// current snapshot found damaged can be rebuilt from the previous one and
// the lines after its mark. Lines without any mark before them come from a
// journal written before marks existed and follow whatever snapshot there is.
//
// Not thread-safe: the state store calls it under its own lock. Append
// reports no error (a journal that cannot be written costs only the
// protection it gives); decoding skips lines it cannot read, such as one
// cut short by a kill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorvel {

struct JournalEntry {
  enum class Kind {
    Synced,       // Path holds Hash (Version, Size, Mtime) on both sides
    Unconfirmed,  // an upload of Hash to Path was sent, its answer not seen
    Forget,       // Path left every tree
    Remote,       // the server holds Hash (Version, Size, Mtime) at Path
    RemoteGone,   // the server no longer holds Path
    Mark,         // a snapshot whose text hashes to Hash was written
  };
  Kind kind = Kind::Synced;
  std::string Path;
  std::string Hash;
  int64_t Version = 0;
  int64_t Size = 0;
  std::string Mtime;

  bool operator==(const JournalEntry&) const = default;
};

// The entries of journal text, oldest first. Lines that do not decode (such
// as one cut short by a kill) are skipped.
std::vector<JournalEntry> decodeStateJournal(std::string_view text);
// The journal line of one entry, newline included. A Synced or Unconfirmed
// line has no "op" key, like the lines of journals that held transfers only.
std::string encodeJournalLine(const JournalEntry& entry);
// encodeJournalLine appended to out.
void appendJournalLine(std::string& out, const JournalEntry& entry);
// The lines of all entries, in order.
std::string encodeStateJournal(const std::vector<JournalEntry>& entries);

class StateJournal {
 public:
  // The journal beside the state file at statePath.
  explicit StateJournal(const std::string& statePath);

  const std::string& path() const { return path_; }

  void Append(const JournalEntry& entry) const;
  // The entries, oldest first; none when there is no journal.
  std::vector<JournalEntry> Read() const;
  // Replaces the journal by these entries atomically; removes it when there
  // are none.
  Result<> Rewrite(const std::vector<JournalEntry>& entries) const;
  // Rewrites the journal as head, the lines after the last mark of hash
  // `from` (every line when the journal holds no mark), then `after`. The
  // old lines are copied as they stand, a piece at a time, so that a long
  // journal is never held in memory. With an empty `from`, or a `from` that
  // the journal's marks do not name, only `after` is written. Fails as the
  // read or the write does, the journal then unchanged.
  Result<> RewriteKeeping(std::string_view from, const JournalEntry& head,
                          const std::vector<JournalEntry>& after) const;
  // Flushes what was appended to the disk.
  Result<> Sync() const;

 private:
  // The journal open for appending, opened again once its file is found
  // removed (or replaced): every kLinkCheckEvery appends, as a stat before
  // each write would make every write update the file's times too.
  Result<int> appendFd() const;
  static constexpr unsigned kLinkCheckEvery = 64;

  std::string path_;
  mutable UniqueFd appendFd_;
  mutable std::string line_;       // the line being appended
  mutable unsigned appended_ = 0;  // lines appended through appendFd_
};

}  // namespace quorvel
