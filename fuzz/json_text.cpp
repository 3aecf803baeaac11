// Harness of the shared JSON reader and writer that every record goes
// through: parse, the compact and indented writers and the UTF-8 repair,
// each also against nlohmann's own reader and writer with the same rules.
#include "base/json.h"
#include "base/json_reference.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "json";

constexpr std::string_view kTokens[] = {
    "\"<\"", "\"&\"", "\">\"", "\"\\u2028\"", "\"\\u007f\"", "\"\\ud83d\\ude00\"", "\xef\xbb\xbf",
};

// The writers give nlohmann's text, byte for byte.
template <class J>
void checkWritten(const J& doc, std::string_view input) {
  QV_FUZZ_CHECK(kName, json::dumpCompact(doc) == json::reference::dump(doc, -1),
                "the compact text of {} is not nlohmann's", preview(input));
  QV_FUZZ_CHECK(kName, json::dumpIndented(doc) == json::reference::dump(doc, 2),
                "the indented text of {} is not nlohmann's", preview(input));
}

void run(std::string_view input) {
  const auto doc = json::parse(input);
  const auto plain = json::reference::parse(input);
  QV_FUZZ_CHECK(kName, doc.has_value() == plain.has_value(), "{} {} but nlohmann {}",
                preview(input), doc ? "parses" : "does not parse",
                plain ? "parses it" : "does not");
  if (doc && plain) {
    QV_FUZZ_CHECK(kName, json::reference::identical(*doc, *plain),
                  "{} parses to {}, nlohmann to {}", preview(input), preview(doc->dump()),
                  preview(plain->dump()));
  } else if (!doc && !plain) {
    QV_FUZZ_CHECK(kName, doc.error().message() == plain.error().message(),
                  "{} fails with \"{}\", nlohmann with \"{}\"", preview(input),
                  doc.error().message(), plain.error().message());
  }

  if (doc) {
    checkWritten(*doc, input);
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

  // Any valid bytes as a string (keys are written the same way; strings of
  // invalid UTF-8 are written by nlohmann itself).
  if (repaired == input) {
    const Json bytes = repaired;
    QV_FUZZ_CHECK(kName, json::dumpCompact(bytes) == json::reference::dump(bytes, -1),
                  "{} as a string is not written as nlohmann writes it", preview(input));
  }
}

}  // namespace

Harness jsonHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
