// Harness of a notification-channel message: the envelope exactly as the
// channel's reader decodes it, then the file-change event inside it.
#include "fuzz/harness.h"
#include "fuzz/round_trip.h"
#include "synccore/remote/api_types.h"
#include "synccore/local/remote_path.h"
#include "base/syncpath.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "notification";

constexpr std::string_view kTokens[] = {
    "\"type\":",
    "\"event\":",
    "\"file_changed\"",
    "\"pong\"",
    "\"ping\"",
    "\"id\":",
    "\"file_id\":",
    "\"folder_id\":",
    "\"action\":",
    "\"create\"",
    "\"update\"",
    "\"delete\"",
    "\"path\":",
    "\"hash\":",
    "\"version\":",
    "\"user_id\":",
    "\"timestamp\":",
    "\"/../../etc/passwd\"",
    "\"/.quorvel/sync_state.json\"",
    "\"/.quorvel-dl-1\"",
    "\\u0000",
    "/../",
    "//",
    "/./",
};

// What an accepted event path promises before it names a local file: its
// one clean form, nothing that leaves the sync directory or lands on the
// client's own names, names Linux can store.
void checkAcceptedPath(const std::string& path) {
  if (!checkRemotePath("/sync", path)) return;
  if (cleanPath(path) != path) fuzzFailure(kName, "accepted path is not clean");
  if (path.find('\0') != std::string::npos) fuzzFailure(kName, "accepted path holds NUL");
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name = std::string_view(path).substr(start, end - start);
    if (name.empty() || name == ".." || name == ".quorvel" || name.size() > kMaxNameBytes) {
      fuzzFailure(kName, "accepted path has a forbidden name");
    }
    start = end + 1;
  }
}

void run(std::string_view input) {
  auto message = json::decode<WSMessage>(input);
  if (!message) return;
  checkRoundTrip(kName, "WSMessage", *message);

  FileChangedEvent event{};
  if (json::decodeValue(message->Event, event)) {
    checkRoundTrip(kName, "FileChangedEvent", event);
    checkAcceptedPath(event.Path);
  }
}

}  // namespace

Harness notificationHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
