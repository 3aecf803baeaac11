// Harness of a notification-channel message: the envelope exactly as the
// channel's reader decodes it, then the file-change event inside it.
#include "fuzz/harness.h"
#include "fuzz/round_trip.h"
#include "synccore/api_types.h"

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
};

void run(std::string_view input) {
  auto message = json::decode<WSMessage>(input);
  if (!message) return;
  checkRoundTrip(kName, "WSMessage", *message);

  FileChangedEvent event{};
  if (json::decodeValue(message->Event, event)) checkRoundTrip(kName, "FileChangedEvent", event);
}

}  // namespace

Harness notificationHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
