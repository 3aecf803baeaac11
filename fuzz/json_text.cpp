// Harness of the shared JSON reader and writer that every record goes
// through: parse, the compact and indented writers and the UTF-8 repair.
#include "base/json.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "json";

constexpr std::string_view kTokens[] = {
    "\"<\"", "\"&\"", "\">\"", "\"\\u2028\"", "\"\\u007f\"",
};

void run(std::string_view input) {
  if (auto doc = json::parse(input)) {
    for (const std::string& text : {json::dumpCompact(*doc), json::dumpIndented(*doc)}) {
      auto again = json::parse(text);
      QV_FUZZ_CHECK(kName, again.has_value(), "written as {} it does not parse: {}", preview(text),
                    again ? "" : again.error().message());
      QV_FUZZ_CHECK(kName, *again == *doc, "changes when written as {} and read back",
                    preview(text));
      QV_FUZZ_CHECK(kName, text.find_first_of("<>&") == std::string::npos,
                    "<, > or & left unescaped in {}", preview(text));
    }
  }

  // The repair gives valid UTF-8, changes nothing more when repeated and
  // keeps text that was valid already.
  const std::string repaired = json::toValidUtf8(input);
  QV_FUZZ_CHECK(kName, json::toValidUtf8(repaired) == repaired,
                "repairing {} twice gives another text", preview(input));
  if (repaired.find("\xef\xbf\xbd") == std::string::npos) {
    QV_FUZZ_CHECK(kName, repaired == input, "the valid text {} was changed to {}", preview(input),
                  preview(repaired));
  }
}

}  // namespace

Harness jsonHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
