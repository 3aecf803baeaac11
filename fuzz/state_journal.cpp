// Harness of the state journal reader. The journal lives in the sync
// directory beside the state file, where anything may have written it, and
// a kill can cut its last line anywhere.
#include "synccore/state/state_journal.h"

#include <map>
#include <ranges>

#include "base/json.h"
#include "fuzz/harness.h"
#include "synccore/testing/state_references.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "state_journal";

constexpr std::string_view kTokens[] = {
    "\"path\":", "\"hash\":",  "\"version\":", "\"mtime\":", "\"unconfirmed\":",
    "\"size\":", "\"op\":",    "\"forget\"",   "\"remote\"", "\"remote-gone\"",
    "\"mark\"",  "\"/a.txt\"", "\n",           "true",       "{}",
};

// Whatever lines decode are the entries a document reader finds, and are
// written back as lines that decode to the same entries, in the same
// order, and written again to the same text.
void run(std::string_view input) {
  const std::vector<JournalEntry> entries = decodeStateJournal(input);
  QV_FUZZ_CHECK(kName, entries == journalEntriesAsDocuments(input),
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
