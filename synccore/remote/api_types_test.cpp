/*
 * Checks the wire records against literal JSON text, in both directions. Writers and request
 * bodies are compared as whole compact strings, so a moved, missing or extra key fails a case.
 * Readers are tried with unknown, missing, null and wrongly typed keys, and a last test sends
 * records through writer and reader and compares the values. The tests share only the constants
 * kFile and kFileJson and can run in any order.
 */
#include "synccore/remote/api_types.h"
#include "synccore/remote/request_bodies.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Picks the toJson overload by the static type of v, so passing a FolderTree as const Folder&
// writes just the folder's own keys.
template <class T>
std::string wire(const T& v) {
  return json::dumpCompact(toJson(v));
}

// Every field has a non-default value, so a key that a writer or reader forgets shows up as a
// difference.
const FileInfo kFile{.ID = "f1",
                     .Name = "a.txt",
                     .Path = "/docs/a.txt",
                     .Hash = "ab",
                     .Size = 3,
                     .Version = 2,
                     .OwnerID = "u1",
                     .FolderID = "d1",
                     .UpdatedAt = "2024-01-02T03:04:05Z"};
// The exact text of kFile, spliced into the larger expected strings below; the two constants must
// be changed together.
const std::string kFileJson =
    R"({"id":"f1","name":"a.txt","path":"/docs/a.txt","hash":"ab","size":3,"version":2,)"
    R"("owner_id":"u1","folder_id":"d1","updated_at":"2024-01-02T03:04:05Z"})";

// Each row compares complete text, which checks key order, omission and null handling at once.
TEST(ApiTypesTest, WritersKeepFieldOrderAndOmitEmptyKeys) {
  FolderTree tree;
  tree.ID = "d1";
  tree.Name = "docs";
  tree.Path = "/docs";
  tree.OwnerID = "u1";
  tree.UpdatedAt = "t";
  // Copied before tree gets its children, so the child takes over name, path, owner and time but
  // starts without children of its own. The lines after it set what tree leaves empty, so one dump
  // shows both forms: "parent_id" as null and as "d1", "merkle_hash" absent and present.
  FolderTree child = tree;
  child.ID = "d2";
  child.ParentID = "d1";
  child.MerkleHash = "mh";
  child.Files = {kFile};
  tree.Children = {child};

  struct Case {
    std::string got;
    std::string want;
  };
  // Several rows come in pairs that differ in one state: BaseHash none against "", Lines none
  // against an empty list, a result with and without a file. Each pair pins down which state drops
  // the key, which writes null and which writes an empty value.
  const Case cases[] = {
      {wire(kFile), kFileJson},
      // A top-level folder writes its parent as null; an empty Merkle hash
      // and empty lists are left out.
      {wire(static_cast<const Folder&>(tree)),
       R"({"id":"d1","name":"docs","path":"/docs","owner_id":"u1","parent_id":null,"updated_at":"t"})"},
      {wire(tree),
       R"({"id":"d1","name":"docs","path":"/docs","owner_id":"u1","parent_id":null,"updated_at":"t",)"
       R"("children":[{"id":"d2","name":"docs","path":"/docs","owner_id":"u1","parent_id":"d1",)"
       R"("merkle_hash":"mh","updated_at":"t","files":[)" +
           kFileJson + "]}]}"},
      {wire(MerkleNode{.FolderID = "d1", .Path = "/", .MerkleHash = "h"}),
       R"({"folder_id":"d1","path":"/","merkle_hash":"h"})"},
      {wire(MerkleNode{.FolderID = "d1", .Children = {MerkleNode{.FolderID = "d2"}}}),
       R"({"folder_id":"d1","path":"","merkle_hash":"","children":[{"folder_id":"d2","path":"","merkle_hash":""}]})"},
      {wire(MerkleDiffResponse{}), R"({"changed_folders":[],"files":[]})"},
      {wire(UserInfo{.ID = "u", .Email = "e", .Name = "n"}),
       R"({"id":"u","email":"e","name":"n"})"},
      {wire(SendCodeRequest{.Email = "a@b.c"}), R"({"email":"a@b.c"})"},
      {wire(VerifyRequest{.Email = "a@b.c", .Code = "123"}), R"({"email":"a@b.c","code":"123"})"},
      {wire(VerifyResponse{.Token = "t"}),
       R"({"token":"t","user":{"id":"","email":"","name":""}})"},
      // A new file still carries "base_version": 0.
      {wire(UploadInitRequest{.Path = "/a", .FolderID = "d", .Hash = "h", .Size = 0}),
       R"({"path":"/a","folder_id":"d","hash":"h","size":0,"base_version":0})"},
      {wire(UploadInitRequest{.Path = "/a", .FolderID = "d", .Hash = "h", .BaseHash = ""}),
       R"({"path":"/a","folder_id":"d","hash":"h","size":0,"base_version":0,"base_hash":""})"},
      {wire(UploadInitResponse{.Status = "exists"}), R"({"status":"exists"})"},
      {wire(UploadInitResponse{.Status = "ok", .UploadID = "u1", .File = kFile}),
       R"({"status":"ok","upload_id":"u1","file":)" + kFileJson + "}"},
      {wire(TextDiffOp{.Type = "keep", .Start = 4}), R"({"type":"keep","lines":null,"start":4})"},
      {wire(TextDiffOp{.Type = "insert", .Lines = std::vector<std::string>{}}),
       R"({"type":"insert","lines":[],"start":0})"},
      {wire(BatchDownloadItem{.Hash = "h", .Content = "YQ==", .Size = 1}),
       R"({"hash":"h","content":"YQ==","size":1})"},
      {wire(BatchDownloadItem{.Hash = "h", .Error = "gone"}),
       R"({"hash":"h","content":"","size":0,"error":"gone"})"},
      {wire(makeInlineUploadItem("/a", "d", "hello", 0)),
       R"({"path":"/a","folder_id":"d","content":"aGVsbG8=","base_version":0})"},
      {wire(makeInlineUploadItem("/a", "d", "", 1, "b")),
       R"({"path":"/a","folder_id":"d","content":"","base_version":1,"base_hash":"b"})"},
      {wire(BatchInlineUploadResult{.Path = "/a"}), R"({"path":"/a"})"},
      {wire(BatchInlineUploadResult{.Path = "/a", .File = kFile, .Error = "x"}),
       R"({"path":"/a","file":)" + kFileJson + R"(,"error":"x"})"},
      // The ping is the one key "type".
      {wire(WSMessage{.Type = "ping"}), R"({"type":"ping"})"},
      {wire(WSMessage{.Type = "file_changed", .Event = Json::parse(R"({"z":1,"a":[]})")}),
       R"({"type":"file_changed","event":{"a":[],"z":1}})"},
      {wire(FileChangedEvent{.ID = "e", .Action = "update", .Path = "/a", .Version = 3}),
       R"({"id":"e","file_id":"","folder_id":"","action":"update","path":"/a","hash":"",)"
       R"("version":3,"user_id":"","timestamp":""})"},
      {wire(FileResponse{}), R"({"file":null})"},
      {wire(HashCheckResponse{.Existing = {"a"}}), R"({"existing":["a"],"missing":[]})"},
      {wire(DeltaStrategyResponse{.Strategy = "full"}), R"({"strategy":"full"})"},
      {wire(TextDeltaResponse{}), R"({"ops":[]})"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The request bodies sort their own keys, but records placed inside them keep the writer's order:
// in the applyTextDeltaBody row "folder_id" comes before "hash", while the operation still reads
// "type", "lines", "start".
TEST(ApiTypesTest, MapBodiesHaveSortedKeys) {
  struct Case {
    OrderedJson body;
    std::string want;
  };
  const TextDiffOp op{.Type = "keep", .Start = 1};
  const Case cases[] = {
      {createFolderBody("docs", std::nullopt), R"({"name":"docs"})"},
      {createFolderBody("docs", "p1"), R"({"name":"docs","parent_id":"p1"})"},
      {merkleDiffBody({}), R"({"hashes":{}})"},
      {merkleDiffBody({{"z", "1"}, {"a", "2"}}), R"({"hashes":{"a":"2","z":"1"}})"},
      {hashListBody({"h2", "h1"}), R"({"hashes":["h2","h1"]})"},
      {hashListBody({}), R"({"hashes":[]})"},
      {deltaStrategyBody("h", 12, true), R"({"hash":"h","is_text":true,"size":12})"},
      {textDeltaBody("h", "a<b\n"), R"({"hash":"h","new_content":"a\u003cb\n"})"},
      // An invalid byte becomes U+FFFD; valid multi-byte text stays.
      {textDeltaBody("h", "x\xff y \xc3\xa9"),
       "{\"hash\":\"h\",\"new_content\":\"x\xef\xbf\xbd y \xc3\xa9\"}"},
      {applyTextDeltaBody("h", {op}, "/a.txt", "d"),
       R"({"folder_id":"d","hash":"h","ops":[{"type":"keep","lines":null,"start":1}],"path":"/a.txt"})"},
      {deleteBody("/a.txt", "d"), R"({"folder_id":"d","path":"/a.txt"})"},
      {deleteBody("/a.txt", "d", "h"), R"({"base_hash":"h","folder_id":"d","path":"/a.txt"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dumpCompact(c.body), c.want);
}

// Compares batchInlineUploadText with the dump of a document built from the same items, so the two
// ways to the body cannot drift apart unnoticed.
TEST(ApiTypesTest, TheInlineUploadTextIsTheDocumentOfItsItems) {
  // The explicit length is needed because the content starts with a zero byte, where a plain
  // literal would end. Length 10 covers the nine written characters and the literal's closing
  // zero, so the content has a zero byte at both ends. The 3000 bytes of 'z' give 4000 base64
  // characters, a longer text without padding.
  const std::vector<std::vector<InlineUploadItem>> cases = {
      {},
      {makeInlineUploadItem("/a", "d", "", 7)},
      // Names that need escapes, a base, binary content, and a content
      // given as text that is no base64.
      {makeInlineUploadItem("/x \"<q>\" & \\\n\x01.txt", "f<1>",
                            std::string_view("\0\xff\x80 bytes", 10), -3, "h&"),
       makeInlineUploadItem("/caf\xc3\xa9/\xe6\x97\xa5.md", "d", std::string(3000, 'z'), 0, ""),
       InlineUploadItem{.Path = "/raw", .FolderID = "d", .Content = "not \"base64\"\n"}},
  };
  for (const auto& items : cases) {
    OrderedJson document;
    // An empty items vector must still give {"items":[]}, which the first case covers.
    document["items"] = listJson(items);
    EXPECT_EQ(batchInlineUploadText(items), json::dumpCompact(document));
  }
  // Items keep their own field order inside the sorted body.
  EXPECT_EQ(batchInlineUploadText({makeInlineUploadItem("/a", "d", "", 7)}),
            R"({"items":[{"path":"/a","folder_id":"d","content":"","base_version":7}]})");
}

TEST(ApiTypesTest, ReadersIgnoreUnknownKeysAndTreatNullAsEmpty) {
  // One body mixes the tolerated forms: an unknown object, a null parent, a null list, a null
  // number and keys that are missing.
  auto tree = json::decode<FolderTree>(
      R"({"id":"r","name":"__root__","path":"/","parent_id":null,"extra":{"x":[1]},)"
      R"("children":null,"files":[{"id":"f1","size":null,"version":4,"new_field":true}]})");
  // Stops the test on a failed decode, since the lines below dereference the result.
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->Name, "__root__");
  EXPECT_FALSE(tree->ParentID.has_value());
  EXPECT_TRUE(tree->Children.empty());
  ASSERT_EQ(tree->Files.size(), 1u);
  // Compares the whole record: the null "size" stays 0, "new_field" is ignored and the missing
  // strings stay empty.
  EXPECT_EQ(tree->Files[0], (FileInfo{.ID = "f1", .Version = 4}));

  // No "children" and "files" at all: a folder with nothing below it.
  auto bare = json::decode<FolderTree>(R"({"id":"d","name":"__root__","parent_id":"p"})");
  ASSERT_TRUE(bare);
  // The comparison holds only if the optional has a value. The name "__root__" does not stop a
  // folder from having a parent; the reader takes both as they come.
  EXPECT_EQ(bare->ParentID, "p");
  EXPECT_TRUE(bare->Children.empty() && bare->Files.empty());

  auto verify = json::decode<VerifyResponse>(R"({"token":"tok"})");
  ASSERT_TRUE(verify);
  // The missing "user" leaves a default UserInfo and is no error.
  EXPECT_EQ(*verify, (VerifyResponse{.Token = "tok"}));

  auto op = json::decode<TextDiffOp>(R"({"type":"t","start":2})");
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->Lines.has_value());
  // Reading and writing are not mirror images here: the input has no "lines" key, the output has
  // it as null.
  EXPECT_EQ(wire(*op), R"({"type":"t","lines":null,"start":2})");

  auto msg =
      json::decode<WSMessage>(R"({"type":"file_changed","event":{"path":"/a","version":2}})");
  ASSERT_TRUE(msg);
  // json::decode takes text, so the raw event is dumped and parsed again as its own record.
  auto ev = json::decode<FileChangedEvent>(msg->Event.dump());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Path, "/a");
  EXPECT_EQ(ev->Version, 2);

  // The writer would give {"file":null}; the reader accepts the bare object as the same state.
  auto chunk = json::decode<FileResponse>("{}");
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->File.has_value());
}

// Nothing is converted to fit: "3" is not read as a number, 1.5 is not cut to 1, true does not
// become 1, and a top level that is no object is refused.
TEST(ApiTypesTest, WrongTypesMakeTheBodyUndecodable) {
  const std::string_view bodies[] = {
      R"({"id":5})",         R"({"size":"3"})", R"({"size":1.5})",
      R"({"version":true})", R"([])",           R"("text")",
  };
  for (std::string_view body : bodies) {
    EXPECT_FALSE(json::decode<FileInfo>(body)) << body;
  }
  EXPECT_FALSE(json::decode<FolderTree>(R"({"children":{}})"));
  // One bad key deep inside a nested file fails the whole tree; no partial list is returned.
  EXPECT_FALSE(json::decode<FolderTree>(R"({"files":[{"hash":1}]})"));
  EXPECT_FALSE(json::decode<TextDiffOp>(R"({"lines":[1]})"));
  EXPECT_FALSE(json::decode<BatchDownloadResponse>(R"({"items":"x"})"));
  // A single object is not taken as a list of one.
  EXPECT_FALSE(json::decode<std::vector<Folder>>(R"({"id":"d"})"));
}

// Relies on the defaulted operator==, which compares all fields, so a key that is written but not
// read back, or the reverse, makes the values differ.
TEST(ApiTypesTest, EveryRecordSurvivesARoundTrip) {
  // ASSERT_TRUE returns from the lambda alone, so a record that fails to decode does not keep the
  // later ones from being tried. std::decay_t strips the const and the reference, since decode
  // needs the plain record type.
  auto roundTrip = [](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    auto back = json::decode<T>(wire(v));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v) << wire(v);
  };
  FolderTree tree;
  tree.ID = "d";
  tree.ParentID = "p";
  tree.MerkleHash = "m";
  tree.Files = {kFile};
  // The child is empty throughout, so its omitted keys must come back as the same defaults.
  tree.Children = {FolderTree{}};
  roundTrip(kFile);
  roundTrip(tree);
  roundTrip(MerkleNode{.FolderID = "a", .Children = {MerkleNode{.Path = "/x"}}});
  roundTrip(MerkleDiffResponse{.ChangedFolders = {"a"}, .Files = {kFile}});
  roundTrip(VerifyResponse{.Token = "t", .User = {.ID = "u", .Email = "e", .Name = "n"}});
  roundTrip(VerifyRequest{.Email = "e", .Code = "c"});
  roundTrip(SendCodeRequest{.Email = "e"});
  roundTrip(
      UploadInitRequest{.Path = "/a", .FolderID = "d", .Hash = "h", .Size = 1, .BaseVersion = 2});
  roundTrip(UploadInitResponse{.Status = "s", .UploadID = "u", .File = kFile});
  // The empty string inside the list must survive; only whole fields are dropped when empty, not
  // list entries.
  roundTrip(TextDiffOp{.Type = "t", .Lines = std::vector<std::string>{"a", ""}, .Start = 1});
  roundTrip(
      BatchDownloadResponse{.Items = {{.Hash = "h", .Content = "YQ==", .Size = 1, .Error = "e"}}});
  roundTrip(BatchInlineUploadResponse{.Results = {{.Path = "/a", .File = kFile, .Error = "e"}}});
  roundTrip(InlineUploadItem{.Path = "/a", .FolderID = "d", .Content = "YQ==", .BaseVersion = 3});
  // An event need not be an object; an array with mixed types passes through unchanged.
  roundTrip(WSMessage{.Type = "t", .Event = Json::array({1, "x"})});
  roundTrip(FileChangedEvent{.ID = "i",
                             .FileID = "f",
                             .FolderID = "d",
                             .Action = "delete",
                             .Path = "/a",
                             .Hash = "h",
                             .Version = 9,
                             .UserID = "u",
                             .Timestamp = "t"});
  roundTrip(FileResponse{.File = kFile});
  roundTrip(HashCheckResponse{.Existing = {"a"}, .Missing = {"b"}});
  roundTrip(DeltaStrategyResponse{.Strategy = "text_diff"});
  // The operation has no Lines, so this checks that a written null is read back as none and not as
  // an empty list.
  roundTrip(TextDeltaResponse{.Ops = {TextDiffOp{.Type = "x"}}});
}

}  // namespace
}  // namespace quorvel
