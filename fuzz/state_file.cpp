// Harness of the state file reader. The file lives in the sync directory,
// where anything may have written it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "synccore/state/json_scanner.h"
#include "synccore/state/state.h"
#include "synccore/testing/state_references.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "state_file";

constexpr std::string_view kTokens[] = {
    "\"last_event_id\":",
    "\"files\":",
    "\"folder_merkle_hashes\":",
    "\"remote_tree\":",
    "\"local_tree\":",
    "\"synced_tree\":",
    "\"hash\":",
    "\"version\":",
    "\"mtime\":",
    "\"size\":",
    "\"is_dir\":",
    "\"/a.txt\":",
    "{\"hash\":\"h\",\"size\":1,\"version\":2}",
    "\"2024-01-02T03:04:05+01:00\"",
};

// The scanner that reads the state file gives the library's events for
// every text it takes, also in pieces of a few bytes, and takes every text
// the library takes but for a leading byte order mark and the numbers it
// leaves to the library (too long or beyond a double's range: the library
// makes numbers of them).
void checkScanner(std::string_view input) {
  // Both readers' events are written down one by one; inputs far larger
  // than the mutations (a million levels of nesting) are left to the checks
  // of the decoding below, which hold their memory to the input's.
  if (input.size() > (size_t{1} << 16)) return;
  EventRecorder lib;
  const auto libOutcome = parseWithLibrary(input, lib);
  size_t at = 0;
  EventRecorder got;
  JsonScanner scanner(
      [&](char* into, size_t room) -> Result<size_t> {
        const size_t n = std::min({room, size_t{3}, input.size() - at});
        std::memcpy(into, input.data() + at, n);
        at += n;
        return n;
      },
      3);
  const auto outcome = scanner.scan(got);
  QV_FUZZ_CHECK(kName, outcome.has_value(), "the scanner failed on a text in memory");
  if (*outcome == JsonOutcome::Refused) {
    const bool leftToLibrary =
        input.starts_with("\xEF\xBB\xBF") ||
        std::any_of(lib.events.begin(), lib.events.end(),
                    [](const std::string& e) { return e.starts_with("number"); });
    QV_FUZZ_CHECK(kName, !libOutcome || leftToLibrary,
                  "the scanner refuses what the library takes: {}", preview(input));
    return;
  }
  QV_FUZZ_CHECK(kName, libOutcome.has_value(),
                "the scanner takes what the library refuses ({}): {}",
                libOutcome ? "" : libOutcome.error().message(), preview(input));
  QV_FUZZ_CHECK(kName, *outcome == *libOutcome && got.events == lib.events,
                "the scanner's events differ from the library's: {}", preview(input));
}

// A state that is already loaded, to check what decoding into it changes.
SyncState loadedState() {
  SyncState s;
  s.LastEventID = "ev-1";
  s.Files["/kept.txt"] = FileState{.Hash = "h1", .Version = 1, .Mtime = "t1"};
  s.FolderMerkleHashes = std::map<std::string, std::string>{{"d1", "m1"}};
  s.RemoteTree = NodeStateMap{{"/kept.txt", NodeState{.Hash = "h1", .Size = 1, .Version = 1}}};
  return s;
}

// The state as its file says it: an empty tree is not written, so it reads
// back as absent.
SyncState asWritten(SyncState s) {
  auto dropEmpty = [](auto& m) {
    if (m && m->empty()) m.reset();
  };
  dropEmpty(s.FolderMerkleHashes);
  dropEmpty(s.RemoteTree);
  dropEmpty(s.LocalTree);
  dropEmpty(s.SyncedTree);
  return s;
}

void run(std::string_view input) {
  checkScanner(input);
  SyncState fresh;
  auto first = decodeSyncStateInto(input, fresh);

  // A syntax error takes nothing over, also not into a loaded state.
  if (!first && first.error().message().find("parse_error") != std::string::npos) {
    SyncState loaded = loadedState();
    auto again = decodeSyncStateInto(input, loaded);
    QV_FUZZ_CHECK(kName, !again, "a syntax error goes unreported when the state is loaded");
    QV_FUZZ_CHECK(kName, loaded == loadedState(), "a syntax error changed the loaded state");
    return;
  }

  // Whatever was taken over, also next to a value of the wrong type, is
  // saved and loaded again without loss or change.
  const std::string text = encodeSyncState(fresh);
  SyncState reread;
  auto second = decodeSyncStateInto(text, reread);
  QV_FUZZ_CHECK(kName, second.has_value(), "the written state does not load: {} in {}",
                second ? "" : second.error().message(), preview(text));
  QV_FUZZ_CHECK(kName, reread == asWritten(fresh), "the state changes when saved and loaded: {}",
                preview(text));
  const std::string rewritten = encodeSyncState(reread);
  QV_FUZZ_CHECK(kName, rewritten == text, "the state written twice differs: {} then {}",
                preview(text), preview(rewritten));
}

}  // namespace

Harness stateFileHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
