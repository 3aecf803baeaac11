/*
 * Stores transfers as JSON objects, one per line, in a file beside the state file. Append adds one
 * encoded entry at the end, Rewrite replaces the whole content, and Read passes the file through
 * the decoder, which keeps the file's order. Both writers use encodeJournalLine, so a change to
 * the line format has to be matched only in decodeTransferJournal.
 */
#include "synccore/state/transfer_journal.h"

#include <unistd.h>

#include "base/fileutil.h"
#include "base/json.h"

namespace quorvel {

std::vector<JournaledTransfer> decodeTransferJournal(std::string_view text) {
  std::vector<JournaledTransfer> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a final newline, end is npos and end + 1 would wrap to 0, so the loop would never
    // finish. For "a\nb" this drops 2 characters, then the last 1.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
    // Fresh for each line, so fields read before a failure don't carry over.
    JournaledTransfer t;
    if (!json::read(*j, "path", t.Path) || !json::read(*j, "hash", t.Hash) ||
        !json::read(*j, "version", t.Version) || !json::read(*j, "mtime", t.Mtime) ||
        !json::read(*j, "unconfirmed", t.Unconfirmed) || t.Path.empty() || t.Hash.empty()) {
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string encodeJournalLine(const JournaledTransfer& entry) {
  OrderedJson line = {{"path", entry.Path},
                      {"hash", entry.Hash},
                      {"version", entry.Version},
                      {"mtime", entry.Mtime}};
  // Left out when false, so the decoder must accept lines lacking this key.
  if (entry.Unconfirmed) line["unconfirmed"] = true;
  return json::dumpCompact(line) + "\n";
}

std::string encodeTransferJournal(const std::vector<JournaledTransfer>& entries) {
  std::string text;
  for (const JournaledTransfer& e : entries) text += encodeJournalLine(e);
  return text;
}

TransferJournal::TransferJournal(const std::string& statePath)
    : path_(joinPath(parentDir(statePath), "sync_state.journal")) {}

void TransferJournal::Append(const JournaledTransfer& transfer) const {
  // One write per line with O_APPEND: a kill leaves at most the last line
  // cut short. No fsync: the journal guards against the process dying, and
  // the page cache outlives the process.
  const std::string line = encodeJournalLine(transfer);
  auto r = appendToFile(path_, line, 0600);
  // Only a missing directory is worth one retry; other failures drop the entry.
  if (!r && r.error().is(std::errc::no_such_file_or_directory) &&
      makeDirs(parentDir(path_), 0755)) {
    (void)appendToFile(path_, line, 0600);
  }
}

std::vector<JournaledTransfer> TransferJournal::Read() const {
  auto text = readFile(path_);
  // An unreadable journal looks the same as an absent one.
  if (!text) return {};
  return decodeTransferJournal(*text);
}

void TransferJournal::Rewrite(const std::vector<JournaledTransfer>& entries) const {
  if (entries.empty()) {
    ::unlink(path_.c_str());
    return;
  }
  (void)writeFile(path_, encodeTransferJournal(entries), 0600);
}

}  // namespace quorvel
