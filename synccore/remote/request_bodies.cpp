/*
 * Builds JSON request bodies, as ordered objects or, for the inline batch upload, directly as
 * text. An ordered object keeps its keys as inserted, so the sequence of assignments decides the
 * output and a new key must be added at its alphabetical place. Optional values that are absent
 * leave their key out instead of writing null. The functions share no state and can be called in
 * any order.
 */
#include "synccore/remote/request_bodies.h"

#include <string_view>

namespace quorvel {

OrderedJson createFolderBody(const std::string& name, const std::optional<std::string>& parentID) {
  OrderedJson j;
  j["name"] = name;
  if (parentID) j["parent_id"] = *parentID;
  return j;
}

OrderedJson merkleDiffBody(const std::map<std::string, std::string>& hashes) {
  // Starts as an object because a default-constructed value is null, which the loop would leave
  // unchanged for an empty map.
  OrderedJson m = OrderedJson::object();
  for (const auto& [folderID, hash] : hashes) m[folderID] = hash;
  OrderedJson j;
  j["hashes"] = std::move(m);
  return j;
}

OrderedJson hashListBody(const std::vector<std::string>& hashes) {
  OrderedJson j;
  j["hashes"] = stringsJson(hashes);
  return j;
}

std::string batchInlineUploadText(const std::vector<InlineUploadItem>& items) {
  // Only an estimate: escapes or a long base hash can exceed it, and the string then grows by
  // reallocating. The 16 covers the 12 bytes of the outer wrapper.
  size_t room = 16;
  for (const InlineUploadItem& item : items) {
    room += item.Content.size() + item.Path.size() + item.FolderID.size() + 128;
  }
  std::string out;
  out.reserve(room);
  out += R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    const InlineUploadItem& item = items[i];
    if (i > 0) out += ',';
    // Keys follow the item record's field order, not the alphabet; a change to that record's
    // fields must be repeated here to keep both texts equal.
    out += R"({"path":)";
    json::appendString(out, item.Path);
    out += R"(,"folder_id":)";
    json::appendString(out, item.FolderID);
    out += R"(,"content":)";
    // Base64 needs no escapes: the bulk of the body goes in as it is.
    json::appendString(out, item.Content);
    out += R"(,"base_version":)";
    out += std::to_string(item.BaseVersion);
    if (item.BaseHash) {
      out += R"(,"base_hash":)";
      json::appendString(out, *item.BaseHash);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

OrderedJson deltaStrategyBody(const std::string& hash, int64_t size, bool isText) {
  OrderedJson j;
  j["hash"] = hash;
  j["is_text"] = isText;
  j["size"] = size;
  return j;
}

OrderedJson textDeltaBody(const std::string& oldHash, std::string_view newContent) {
  OrderedJson j;
  j["hash"] = oldHash;
  j["new_content"] = json::toValidUtf8(newContent);
  return j;
}

OrderedJson applyTextDeltaBody(const std::string& oldHash, const std::vector<TextDiffOp>& ops,
                               const std::string& path, const std::string& folderID) {
  OrderedJson j;
  j["folder_id"] = folderID;
  j["hash"] = oldHash;
  j["ops"] = listJson(ops);
  j["path"] = path;
  return j;
}

OrderedJson deleteBody(const std::string& path, const std::string& folderID,
                       const std::optional<std::string>& baseHash) {
  OrderedJson j;
  // Inserted before the others because it sorts first.
  if (baseHash) j["base_hash"] = *baseHash;
  j["folder_id"] = folderID;
  j["path"] = path;
  return j;
}

}  // namespace quorvel
