// Tests only: what the state files' own readers are held to, read the
// plain way (a document per journal line; the events of a text written
// down), so that tests and fuzz harnesses compare against one reference.
#pragma once

#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "synccore/state/json_scanner.h"
#include "synccore/state/state_journal.h"

namespace quorvel {

// The entries of journal text as a document reader takes them, line by line.
inline std::vector<JournalEntry> journalEntriesAsDocuments(std::string_view text) {
  std::vector<JournalEntry> out;
  for (const auto piece : std::views::split(text, '\n')) {
    auto j = json::parse(std::string_view(piece.begin(), piece.end()));
    if (!j || !j->is_object()) continue;
    JournalEntry e;
    std::string op;
    bool unconfirmed = false;
    if (!json::read(*j, "op", op) || !json::read(*j, "path", e.Path) ||
        !json::read(*j, "hash", e.Hash) || !json::read(*j, "version", e.Version) ||
        !json::read(*j, "size", e.Size) || !json::read(*j, "mtime", e.Mtime) ||
        !json::read(*j, "unconfirmed", unconfirmed)) {
      continue;
    }
    const std::map<std::string, JournalEntry::Kind> kinds = {
        {"", unconfirmed ? JournalEntry::Kind::Unconfirmed : JournalEntry::Kind::Synced},
        {"forget", JournalEntry::Kind::Forget},
        {"remote", JournalEntry::Kind::Remote},
        {"remote-gone", JournalEntry::Kind::RemoteGone},
        {"mark", JournalEntry::Kind::Mark}};
    const auto kind = kinds.find(op);
    if (kind == kinds.end()) continue;
    e.kind = kind->second;
    const bool needsPath = e.kind != JournalEntry::Kind::Mark;
    const bool needsHash =
        e.kind != JournalEntry::Kind::Forget && e.kind != JournalEntry::Kind::RemoteGone;
    if (needsPath == e.Path.empty() || needsHash == e.Hash.empty() ||
        (unconfirmed && !op.empty())) {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Writes down every event; stops the reading at event number stopAt.
class EventRecorder final : public JsonHandler {
 public:
  explicit EventRecorder(int stopAt = -1) : stopAt_(stopAt) {}

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool integer(int64_t v) override { return add(fmt::format("int {}", v)); }
  bool unsignedInteger(uint64_t v) override { return add(fmt::format("uint {}", v)); }
  bool number(double v) override { return add(fmt::format("number {}", v)); }
  bool string(std::string_view v) override { return add(fmt::format("string {:?}", v)); }
  bool key(std::string_view k) override { return add(fmt::format("key {:?}", k)); }
  bool startObject() override { return add("{"); }
  bool endObject() override { return add("}"); }
  bool startArray() override { return add("["); }
  bool endArray() override { return add("]"); }

  std::vector<std::string> events;

 private:
  bool add(std::string e) {
    events.push_back(std::move(e));
    return static_cast<int>(events.size()) != stopAt_ + 1;
  }
  int stopAt_;
};

}  // namespace quorvel
