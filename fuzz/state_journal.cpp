// Harness of the state journal reader. The journal lives in the sync
// directory beside the state file, where anything may have written it, and
// a kill can cut its last line anywhere.
#include "synccore/state/state_journal.h"

#include <map>
#include <ranges>

#include "base/json.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "state_journal";

constexpr std::string_view kTokens[] = {
    "\"path\":", "\"hash\":",  "\"version\":", "\"mtime\":", "\"unconfirmed\":",
    "\"size\":", "\"op\":",    "\"forget\"",   "\"remote\"", "\"remote-gone\"",
    "\"mark\"",  "\"/a.txt\"", "\n",           "true",       "{}",
};

// The entries of journal text as a document reader takes them, line by
// line: what the journal's own reader must agree with.
std::vector<JournalEntry> documentEntries(std::string_view text) {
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

// Whatever lines decode are the entries a document reader finds, and are
// written back as lines that decode to the same entries, in the same
// order, and written again to the same text.
void run(std::string_view input) {
  const std::vector<JournalEntry> entries = decodeStateJournal(input);
  QV_FUZZ_CHECK(kName, entries == documentEntries(input),
                "the entries differ from a document reader's: {}", preview(input));
  const std::string text = encodeStateJournal(entries);
  const std::vector<JournalEntry> reread = decodeStateJournal(text);
  QV_FUZZ_CHECK(kName, reread == entries, "the entries change when written and read: {}",
                preview(input));
  const std::string rewritten = encodeStateJournal(reread);
  QV_FUZZ_CHECK(kName, rewritten == text, "the journal written twice differs: {} then {}",
                preview(text), preview(rewritten));
}

}  // namespace

Harness stateJournalHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
