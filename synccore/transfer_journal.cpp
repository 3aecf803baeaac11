#include "synccore/transfer_journal.h"

#include <unistd.h>

#include <sstream>

#include "base/fileutil.h"
#include "base/json.h"

namespace quorvel {

TransferJournal::TransferJournal(const std::string& statePath)
    : path_(joinPath(parentDir(statePath), "sync_state.journal")) {}

void TransferJournal::Append(const JournaledTransfer& transfer) const {
  OrderedJson line = {{"path", transfer.Path},
                      {"hash", transfer.Hash},
                      {"version", transfer.Version},
                      {"mtime", transfer.Mtime}};
  if (transfer.Unconfirmed) line["unconfirmed"] = true;
  // One write per line with O_APPEND: a kill leaves at most the last line
  // cut short. No fsync: the journal guards against the process dying, and
  // the page cache outlives the process.
  if (!makeDirs(parentDir(path_), 0755)) return;
  (void)appendToFile(path_, json::dumpCompact(line) + "\n", 0600);
}

std::vector<JournaledTransfer> TransferJournal::Read() const {
  std::vector<JournaledTransfer> out;
  auto text = readFile(path_);
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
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

void TransferJournal::Clear() const {
  ::unlink(path_.c_str());
}

}  // namespace quorvel
