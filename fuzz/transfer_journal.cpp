// Harness of the transfer journal reader. The journal lives in the sync
// directory beside the state file, where anything may have written it, and
// a kill can cut its last line anywhere.
#include "synccore/state/transfer_journal.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "transfer_journal";

constexpr std::string_view kTokens[] = {
    "\"path\":",  "\"hash\":", "\"version\":", "\"mtime\":", "\"unconfirmed\":",
    "\"/a.txt\"", "\n",        "true",         "{}",
};

// Whatever lines decode are written back as lines that decode to the same
// entries, in the same order, and written again to the same text.
void run(std::string_view input) {
  const std::vector<JournaledTransfer> entries = decodeTransferJournal(input);
  const std::string text = encodeTransferJournal(entries);
  const std::vector<JournaledTransfer> reread = decodeTransferJournal(text);
  QV_FUZZ_CHECK(kName, reread == entries, "the entries change when written and read: {}",
                preview(input));
  const std::string rewritten = encodeTransferJournal(reread);
  QV_FUZZ_CHECK(kName, rewritten == text, "the journal written twice differs: {} then {}",
                preview(text), preview(rewritten));
}

}  // namespace

Harness transferJournalHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
