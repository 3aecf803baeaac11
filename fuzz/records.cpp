// Harness of the records that the server sends: every response body the API
// client decodes, tried on the same bytes.
#include "fuzz/harness.h"
#include "fuzz/round_trip.h"
#include "synccore/remote/api_types.h"

namespace quorvel::fuzz {

namespace {

constexpr std::string_view kName = "wire_records";

// Each key carries its colon, so one inserted after '{' or ',' begins a member. The nested
// fragment ends where another key may start, so a run of it keeps nesting: 16 copies leave 32
// arrays and 32 objects open, which tries the parser's depth before any record is decoded.
constexpr std::string_view kTokens[] = {
    "\"id\":",           "\"name\":",
    "\"path\":",         "\"hash\":",
    "\"size\":",         "\"version\":",
    "\"owner_id\":",     "\"folder_id\":",
    "\"updated_at\":",   "\"parent_id\":",
    "\"merkle_hash\":",  "\"children\":",
    "\"files\":",        "\"changed_folders\":",
    "\"email\":",        "\"code\":",
    "\"token\":",        "\"user\":",
    "\"base_version\":", "\"status\":",
    "\"upload_id\":",    "\"file\":",
    "\"type\":",         "\"lines\":",
    "\"start\":",        "\"content\":",
    "\"error\":",        "\"results\":",
    "\"existing\":",     "\"missing\":",
    "\"items\":",        "\"strategy\":",
    "\"ops\":",          "\"exists\"",
    "\"__root__\"",      "\"children\":[{\"children\":[{",
    "\"/a/../b\"",
};

// A type that does not fit the document is skipped without a report, so only a record that decodes
// can fail, and one input may be checked as several types.
void run(std::string_view input) {
  // Parsed once; each record type then decodes the same document.
  auto parsed = json::parse(input);
  // Text that does not parse is an ordinary input, not a finding.
  if (!parsed) return;
  // Refers into parsed, which must outlive the calls below. Each call takes it as const and fills
  // a fresh record, so the order of the types does not matter.
  const Json& doc = *parsed;
  decodeAndRoundTrip<FileInfo>(kName, "FileInfo", doc);
  decodeAndRoundTrip<Folder>(kName, "Folder", doc);
  // Written back through the vector overload of toJson in round_trip.h, which puts each Folder
  // into a JSON array.
  decodeAndRoundTrip<std::vector<Folder>>(kName, "folder list", doc);
  decodeAndRoundTrip<FolderTree>(kName, "FolderTree", doc);
  decodeAndRoundTrip<MerkleNode>(kName, "MerkleNode", doc);
  decodeAndRoundTrip<MerkleDiffResponse>(kName, "MerkleDiffResponse", doc);
  decodeAndRoundTrip<UserInfo>(kName, "UserInfo", doc);
  decodeAndRoundTrip<SendCodeRequest>(kName, "SendCodeRequest", doc);
  decodeAndRoundTrip<VerifyRequest>(kName, "VerifyRequest", doc);
  decodeAndRoundTrip<VerifyResponse>(kName, "VerifyResponse", doc);
  decodeAndRoundTrip<UploadInitRequest>(kName, "UploadInitRequest", doc);
  decodeAndRoundTrip<UploadInitResponse>(kName, "UploadInitResponse", doc);
  decodeAndRoundTrip<TextDiffOp>(kName, "TextDiffOp", doc);
  decodeAndRoundTrip<BatchDownloadItem>(kName, "BatchDownloadItem", doc);
  decodeAndRoundTrip<InlineUploadItem>(kName, "InlineUploadItem", doc);
  decodeAndRoundTrip<BatchInlineUploadResult>(kName, "BatchInlineUploadResult", doc);
  decodeAndRoundTrip<FileResponse>(kName, "FileResponse", doc);
  decodeAndRoundTrip<HashCheckResponse>(kName, "HashCheckResponse", doc);
  decodeAndRoundTrip<BatchDownloadResponse>(kName, "BatchDownloadResponse", doc);
  decodeAndRoundTrip<BatchInlineUploadResponse>(kName, "BatchInlineUploadResponse", doc);
  decodeAndRoundTrip<DeltaStrategyResponse>(kName, "DeltaStrategyResponse", doc);
  decodeAndRoundTrip<TextDeltaResponse>(kName, "TextDeltaResponse", doc);
}

}  // namespace

// The name, function and tokens last for the whole program, so the Harness may refer to them
// without owning them.
Harness wireRecordsHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = true};
}

}  // namespace quorvel::fuzz
