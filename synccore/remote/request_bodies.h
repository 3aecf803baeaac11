// The request bodies that have no record of their own: maps whose keys are
// in alphabetical order, built as ordered objects with the keys inserted so,
// so that the records nested inside them keep their own field order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

// {"name", "parent_id"}; "parent_id" is left out entirely for a top-level
// folder.
OrderedJson createFolderBody(const std::string& name, const std::optional<std::string>& parentID);
// {"hashes": {folder ID: Merkle hash}}; an empty map is written as {}.
OrderedJson merkleDiffBody(const std::map<std::string, std::string>& hashes);
// {"hashes": [...]}: the hash check and the batch download.
OrderedJson hashListBody(const std::vector<std::string>& hashes);
// {"items": [...]} as its text: byte for byte json::dumpCompact of the
// object holding the items' records, written without building it, so that
// the items' contents are not copied twice more.
std::string batchInlineUploadText(const std::vector<InlineUploadItem>& items);
// {"hash", "is_text", "size"}
OrderedJson deltaStrategyBody(const std::string& hash, int64_t size, bool isText);
// {"hash", "new_content"}; byte sequences that are not UTF-8 become U+FFFD.
OrderedJson textDeltaBody(const std::string& oldHash, std::string_view newContent);
// {"folder_id", "hash", "ops", "path"}
OrderedJson applyTextDeltaBody(const std::string& oldHash, const std::vector<TextDiffOp>& ops,
                               const std::string& path, const std::string& folderID);
// {"base_hash" when given, "folder_id", "path"}
OrderedJson deleteBody(const std::string& path, const std::string& folderID,
                       const std::optional<std::string>& baseHash = std::nullopt);

}  // namespace quorvel
