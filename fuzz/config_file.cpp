// Harness of the per-user configuration file reader.
#include "cli/config.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "config_file";

// Keys carry their quotes and colon, so one splice can start a whole member.
constexpr std::string_view kTokens[] = {
    "\"server_url\":",
    "\"token\":",
    "\"email\":",
    "\"user_id\":",
    "\"sync_dir\":",
    "\"http://localhost:8080\"",
    "\"https://sync.example.com/\"",
    "\"/home/user/Quorvel\"",
};

void run(std::string_view input) {
  // Rejected input is a pass; the checks below apply only to what the decoder accepts.
  auto config = cli::decodeConfig(input);
  if (!config) return;
  const std::string text = cli::encodeConfig(*config);
  auto again = cli::decodeConfig(text);
  // This check has to come first: a failure aborts the process, so the lines below can dereference
  // again.
  QV_FUZZ_CHECK(kName, again.has_value(), "the written configuration does not load: {} in {}",
                again ? "" : again.error().message(), preview(text));
  QV_FUZZ_CHECK(kName, *again == *config, "the configuration changes when saved and loaded: {}",
                preview(text));
  // Comparing the text as well catches output that differs between two configurations that compare
  // equal.
  QV_FUZZ_CHECK(kName, cli::encodeConfig(*again) == text,
                "the configuration written twice differs: {}", preview(text));
}

}  // namespace

Harness configFileHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
