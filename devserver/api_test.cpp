// The REST interface over real loopback connections: each endpoint's main
// path, sign-in and the separation of users.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

// The address is sent in mixed case and used in lower case from then on, so the test holds only if
// the server treats both spellings as one account. It follows a code through its life: sent, not
// used up by one wrong guess, exchanged for a token, then refused the second time.
TEST_F(ServerTest, SignInWithTheSentCodeGivesAWorkingToken) {
  TestHttp anon(server->url());
  EXPECT_EQ(anon.post("/api/auth/send-code", json{{"email", "Bob@Example.com"}}).status, 200);
  EXPECT_EQ(server->lastCode("bob@example.com"), "123456");

  // A wrong guess is refused without using up the code; the correct one right after it must still
  // work.
  HttpResult wrong =
      anon.post("/api/auth/verify", json{{"email", "bob@example.com"}, {"code", "000000"}});
  EXPECT_EQ(wrong.status, 401);
  HttpResult right =
      anon.post("/api/auth/verify", json{{"email", "bob@example.com"}, {"code", "123456"}});
  // The checks below read fields of the answer, so the test stops here if sign-in failed.
  ASSERT_EQ(right.status, 200) << right.body;
  json answer = right.json();
  EXPECT_EQ(answer["user"]["email"], "bob@example.com");
  // No name was given at sign-in, so the new user gets the part of the address before the @.
  EXPECT_EQ(answer["user"]["name"], "bob");
  EXPECT_FALSE(answer["user"]["id"].get<std::string>().empty());

  TestHttp bob(server->url(), answer["token"]);
  EXPECT_EQ(bob.get("/api/folders").status, 200);
  // A code serves one sign-in only.
  EXPECT_EQ(
      anon.post("/api/auth/verify", json{{"email", "bob@example.com"}, {"code", "123456"}}).status,
      401);
}

// Five wrong guesses are enough to end the code: the sixth attempt carries the right one and still
// gets 401. A lower limit would pass too, but a server that tolerates more than five wrong guesses
// breaks this test.
TEST_F(ServerTest, RepeatedWrongCodesEndTheCode) {
  TestHttp anon(server->url());
  anon.post("/api/auth/send-code", json{{"email", "c@example.com"}});
  for (int i = 0; i < 5; ++i) {
    anon.post("/api/auth/verify", json{{"email", "c@example.com"}, {"code", "999999"}});
  }
  // The sign-in test shows that 123456 is the code the test server sends, so this refusal comes
  // from the earlier failures and not from a wrong value.
  EXPECT_EQ(
      anon.post("/api/auth/verify", json{{"email", "c@example.com"}, {"code", "123456"}}).status,
      401);
}

// Runs two bad tokens against 15 routes, 30 requests in all. The ids are placeholders and the JSON
// body lacks required keys, so getting 401 instead of 404 or 400 shows that the token is checked
// before the id or the body.
TEST_F(ServerTest, EveryRouteButSignInNeedsAValidToken) {
  // The list is kept by hand: a new route is covered only once it is added here.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/folders"},
      {"POST", "/api/folders"},
      {"GET", "/api/folders/x/tree"},
      {"GET", "/api/sync/merkle/x"},
      {"POST", "/api/sync/merkle/x/diff"},
      {"POST", "/api/sync/upload/init"},
      {"POST", "/api/sync/upload/chunk"},
      {"GET", "/api/sync/download/" + std::string(kEmptySha256)},
      {"POST", "/api/sync/batch/hash-check"},
      {"POST", "/api/sync/batch/download"},
      {"POST", "/api/sync/batch/inline-upload"},
      {"POST", "/api/sync/delta/strategy"},
      {"POST", "/api/sync/delta/text"},
      {"POST", "/api/sync/delta/text/apply"},
      {"POST", "/api/sync/delete"},
  };
  // The request call takes the body by pointer, with nullptr for none, so the text needs a named
  // string that outlives the loop.
  const std::string body = "{}";
  for (const std::string& token : {std::string(), std::string("not-a-token")}) {
    TestHttp client(server->url(), token);
    for (const auto& [method, path] : routes) {
      HttpResult r = client.request(method, path, method == "POST" ? &body : nullptr,
                                    {"Content-Type: application/json"});
      // One assertion serves the whole table, so its message has to name the route and token that
      // failed.
      EXPECT_EQ(r.status, 401) << method << " " << path << " token=" << token;
      EXPECT_TRUE(r.json().contains("error")) << r.body;
    }
  }
}

// Creation answers 201 for a new folder and 200 with the same id for an existing one, so a client
// can repeat the request without making duplicates. Paths are built from the parent: "sub" under
// "/docs" becomes "/docs/sub".
TEST_F(ServerTest, FoldersHaveSyncStylePathsAndAreCreatedOnce) {
  // The raw body is compared because an empty listing must be an empty array, not null or a
  // missing value.
  EXPECT_EQ(http->get("/api/folders").body, "[]");
  HttpResult root = http->post("/api/folders", json{{"name", "__root__"}});
  ASSERT_EQ(root.status, 201);
  EXPECT_EQ(root.json()["path"], "/__root__");
  EXPECT_TRUE(root.json()["parent_id"].is_null());
  // Looking up a missing key with [] can also give null, so the check above cannot tell an absent
  // parent_id from a null one. Searching the raw text proves that the key is really sent.
  EXPECT_TRUE(root.body.find("\"parent_id\":null") != std::string::npos);

  std::string docs = folder("docs");
  HttpResult sub = http->post("/api/folders", json{{"name", "sub"}, {"parent_id", docs}});
  ASSERT_EQ(sub.status, 201);
  EXPECT_EQ(sub.json()["path"], "/docs/sub");
  EXPECT_EQ(sub.json()["parent_id"], docs);

  // Asking again for an existing folder answers that folder.
  HttpResult again = http->post("/api/folders", json{{"name", "sub"}, {"parent_id", docs}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["id"], sub.json()["id"]);

  // Without parent_id the listing holds top-level folders only, so "sub" must not appear and the
  // count is 2. The expected order fits both creation order and byte order of the names, since an
  // underscore sorts before "d".
  json top = http->get("/api/folders").json();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]["name"], "__root__");
  EXPECT_EQ(top[1]["path"], "/docs");
  json children = http->get("/api/folders?parent_id=" + docs).json();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["path"], "/docs/sub");
}

// Builds docs/sub/deep with a file at the top and at the bottom and none in the middle, so one
// answer shows both filled and omitted lists.
TEST_F(ServerTest, FolderTreeHoldsEverySubfolderAndFile) {
  std::string docs = folder("docs");
  std::string sub = folder("sub", docs);
  std::string deep = folder("deep", sub);
  upload(docs, "/a.txt", "alpha");
  upload(deep, "/d.txt", "delta");

  HttpResult r = http->get("/api/folders/" + docs + "/tree");
  ASSERT_EQ(r.status, 200);
  json tree = r.json();
  EXPECT_EQ(tree["path"], "/docs");
  ASSERT_EQ(tree["files"].size(), 1u);
  json a = tree["files"][0];
  EXPECT_EQ(a["name"], "a.txt");
  // A file's path is relative to the folder that holds it, so there is no "/docs" in front,
  // whereas a folder's path runs from the top.
  EXPECT_EQ(a["path"], "/a.txt");
  EXPECT_EQ(a["hash"], sha256Hex("alpha"));
  EXPECT_EQ(a["size"], 5);
  EXPECT_EQ(a["version"], 1);
  EXPECT_EQ(a["folder_id"], docs);
  json subNode = tree["children"][0];
  EXPECT_EQ(subNode["path"], "/docs/sub");
  EXPECT_FALSE(subNode.contains("files"));  // omitted when empty
  json deepNode = subNode["children"][0];
  // Three levels down the file is still "/d.txt", not "/docs/sub/deep/d.txt".
  EXPECT_EQ(deepNode["files"][0]["path"], "/d.txt");
  EXPECT_FALSE(deepNode.contains("children"));
}

// Alice stands for the fixture's default client. Bob tries to reach her data by folder id, by
// content hash and by upload, and each way has to fail even though he knows the exact id and hash.
TEST_F(ServerTest, UsersSeeOnlyTheirOwnFoldersAndContent) {
  std::string docs = folder("docs");
  upload(docs, "/secret.txt", "alice's secret");
  // Takes a token directly from the server, which spares this test the code exchange.
  TestHttp bob(server->url(), server->issueToken("bob@example.com").value());

  EXPECT_EQ(bob.get("/api/folders").body, "[]");
  // The answer is 404, the same as for an id that does not exist, so Bob cannot learn that the
  // folder is there.
  EXPECT_EQ(bob.get("/api/folders/" + docs + "/tree").status, 404);
  EXPECT_EQ(bob.get("/api/sync/download/" + sha256Hex("alice's secret")).status, 404);
  json check =
      bob.post("/api/sync/batch/hash-check", json{{"hashes", {sha256Hex("alice's secret")}}})
          .json();
  EXPECT_TRUE(check["existing"].empty());
  // Bob's own upload of the same bytes goes through the chunk upload: holding
  // the hash alone does not give him Alice's content.
  std::string bobDocs = bob.post("/api/folders", json{{"name", "docs"}}).json()["id"];
  // Folder names are unique per user, not across users: repeating "docs" as Alice would return her
  // folder, while Bob gets a new one.
  EXPECT_NE(bobDocs, docs);
  HttpResult init = bob.post("/api/sync/upload/init", json{{"path", "/mine.txt"},
                                                           {"folder_id", bobDocs},
                                                           {"hash", sha256Hex("alice's secret")},
                                                           {"size", 14},
                                                           {"base_version", 0}});
  // For an owner of this content the same request would answer "exists" and record the file at
  // once. "pending" means Bob must send the 14 bytes himself.
  EXPECT_EQ(init.json()["status"], "pending");
  // Nor can he file anything into Alice's folder.
  HttpResult intoAlice = bob.post("/api/sync/upload/init", json{{"path", "/x.txt"},
                                                                {"folder_id", docs},
                                                                {"hash", sha256Hex("x")},
                                                                {"size", 1},
                                                                {"base_version", 0}});
  EXPECT_EQ(intoAlice.status, 404);
}

// Walks one path through three versions: new bytes, other bytes, then the first bytes again by
// hash alone. The last step works because content of an earlier version stays in the store after
// the file has moved on.
TEST_F(ServerTest, UploadStoresVersionsAndDeduplicatesKnownContent) {
  std::string docs = folder("docs");
  // The explicit length keeps the text from ending at the embedded NUL. The literal has 17
  // characters (6 + 1 + 2 + 7 + 1), so a length of 18 also takes in its closing NUL. The mix of
  // NUL, CR LF and 0xFF shows up a transfer that treats content as text.
  std::string content("binary\0\r\ncontent\xff", 18);
  HttpResult init = http->post("/api/sync/upload/init", json{{"path", "/a.bin"},
                                                             {"folder_id", docs},
                                                             {"hash", sha256Hex(content)},
                                                             {"size", content.size()},
                                                             {"base_version", 0}});
  ASSERT_EQ(init.status, 200);
  // An upload_id is given only for a pending upload, so the next line depends on this status.
  ASSERT_EQ(init.json()["status"], "pending");
  std::string uploadId = init.json()["upload_id"];
  // One chunk holds the whole content here, so its answer already carries the finished file
  // record.
  HttpResult chunk = http->uploadChunk(uploadId, content);
  ASSERT_EQ(chunk.status, 200) << chunk.body;
  EXPECT_EQ(chunk.json()["file"]["version"], 1);
  EXPECT_EQ(chunk.json()["file"]["hash"], sha256Hex(content));

  HttpResult download = http->get("/api/sync/download/" + sha256Hex(content));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, content);

  // A second version, then known content recorded without sending bytes.
  EXPECT_EQ(upload(docs, "/a.bin", "second")["version"], 2);
  // base_version 2 names the version just stored by the line above. If a step is added or removed
  // before this one, the number has to move with it.
  HttpResult known = http->post("/api/sync/upload/init", json{{"path", "/a.bin"},
                                                              {"folder_id", docs},
                                                              {"hash", sha256Hex(content)},
                                                              {"size", content.size()},
                                                              {"base_version", 2}});
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(known.json()["status"], "exists");
  EXPECT_FALSE(known.json().contains("upload_id"));
  // Going back to earlier content is still a new version: the number rises to 3 and does not
  // return to 1.
  EXPECT_EQ(known.json()["file"]["version"], 3);
  json tree = http->get("/api/folders/" + docs + "/tree").json();
  EXPECT_EQ(tree["files"][0]["hash"], sha256Hex(content));
  EXPECT_EQ(tree["files"][0]["version"], 3);

  // The same content under another path is recorded from the store too.
  HttpResult copy = http->post("/api/sync/upload/init", json{{"path", "/copy.bin"},
                                                             {"folder_id", docs},
                                                             {"hash", sha256Hex(content)},
                                                             {"size", content.size()},
                                                             {"base_version", 0}});
  EXPECT_EQ(copy.json()["status"], "exists");
  // Versions are counted per path, so the copy starts at 1 although its content is already known.
  EXPECT_EQ(copy.json()["file"]["version"], 1);
}

// Sends 6 MiB (6,291,456 bytes) in one upload, to cover bodies much larger than those of the other
// tests in this file.
TEST_F(ServerTest, LargeUploadStreamsThroughAndDownloadsWhole) {
  std::string docs = folder("docs");
  std::string content(6 << 20, '\0');
  // Fills the content with a repeatable pattern, without a random source. The product is taken
  // first, then shifted, then cut to its low byte: i = 1 gives 7919 >> 3 = 989, which is stored as
  // 221. The pattern repeats after 2048 bytes and takes in all byte values, NUL included.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 3);
  json file = upload(docs, "/big.bin", content);  // curl announces it with Expect: 100-continue
  EXPECT_EQ(file["size"], content.size());
  HttpResult download = http->get("/api/sync/download/" + sha256Hex(content));
  EXPECT_EQ(download.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 6 MiB strings, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(download.body == content);
}

// The hash and size given at init are a promise that the chunk must keep. A failed attempt stores
// nothing and leaves the id open; a successful one closes it.
TEST_F(ServerTest, ContentThatDoesNotMatchItsInitIsRefusedAndTheIdStaysUsable) {
  std::string docs = folder("docs");
  HttpResult init = http->post("/api/sync/upload/init", json{{"path", "/a.txt"},
                                                             {"folder_id", docs},
                                                             {"hash", sha256Hex("right")},
                                                             {"size", 5},
                                                             {"base_version", 0}});
  std::string id = init.json()["upload_id"];
  // "wrong" has the promised 5 bytes, so only the hash can give it away; "right!" has 6 and breaks
  // the size as well.
  EXPECT_EQ(http->uploadChunk(id, "wrong").status, 400);
  EXPECT_EQ(http->uploadChunk(id, "right!").status, 400);
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("wrong")).status, 404);
  EXPECT_EQ(http->uploadChunk(id, "right").status, 200);
  // A used id answers 409, which sets it apart from an id the server never gave out, which answers
  // 404.
  EXPECT_EQ(http->uploadChunk(id, "right").status, 409);  // used twice
}

// The batch calls report trouble per entry: the request as a whole answers 200 and a bad entry
// does not stop those after it. Answers keep the order of the request, which lets the client match
// them by position.
TEST_F(ServerTest, BatchHashCheckDownloadAndInlineUpload) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "alpha");
  const std::string unknown = sha256Hex("nobody has this");

  json check = http->post("/api/sync/batch/hash-check",
                          json{{"hashes", {sha256Hex("alpha"), unknown, "not-a-hash"}}})
                   .json();
  EXPECT_EQ(check["existing"], json({sha256Hex("alpha")}));
  // A malformed hash is listed as missing and does not fail the batch, unlike the single download,
  // which answers 400 for one. Comparing arrays also checks the order.
  EXPECT_EQ(check["missing"], json({unknown, "not-a-hash"}));

  json items =
      http->post("/api/sync/batch/download", json{{"hashes", {sha256Hex("alpha"), unknown}}})
          .json()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["hash"], sha256Hex("alpha"));
  // Content travels as base64 because JSON text cannot hold arbitrary bytes; size counts the
  // decoded bytes, 5 for "alpha".
  EXPECT_EQ(items[0]["content"], base64Encode("alpha"));
  EXPECT_EQ(items[0]["size"], 5);
  EXPECT_FALSE(items[0].contains("error"));
  EXPECT_EQ(items[1]["hash"], unknown);
  EXPECT_FALSE(items[1]["error"].get<std::string>().empty());

  std::string sub = folder("sub", docs);
  // Four items in one request: a new file, content that is not base64, an unknown folder, and an
  // update of an existing file. The good items surround the bad ones, so the last shows that work
  // goes on after an error.
  HttpResult r =
      http->post("/api/sync/batch/inline-upload", json{{"items",
                                                        {{{"path", "/b.txt"},
                                                          {"folder_id", docs},
                                                          {"content", base64Encode("beta")},
                                                          {"base_version", 0}},
                                                         {{"path", "/c.txt"},
                                                          {"folder_id", sub},
                                                          {"content", "not base64!"},
                                                          {"base_version", 0}},
                                                         {{"path", "/d.txt"},
                                                          {"folder_id", "no-such-folder"},
                                                          {"content", ""},
                                                          {"base_version", 0}},
                                                         {{"path", "/a.txt"},
                                                          {"folder_id", docs},
                                                          {"content", base64Encode("alpha 2")},
                                                          {"base_version", 1}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json results = r.json()["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["path"], "/b.txt");
  EXPECT_EQ(results[0]["file"]["hash"], sha256Hex("beta"));
  EXPECT_FALSE(results[0].contains("error"));
  EXPECT_EQ(results[1]["path"], "/c.txt");
  // A result has either a file or an error beside its path, never both in the cases checked here.
  EXPECT_FALSE(results[1].contains("file"));
  EXPECT_FALSE(results[1]["error"].get<std::string>().empty());
  EXPECT_FALSE(results[2]["error"].get<std::string>().empty());
  // The upload at the top made version 1, which is the base_version this item names, so the update
  // becomes 2.
  EXPECT_EQ(results[3]["file"]["version"], 2);
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("beta")).body, "beta");
}

// The server works out the operations, the client hands them back unchanged, and the server
// rebuilds the new text from the stored base. The base is named by its content hash throughout,
// not by path or version.
TEST_F(ServerTest, TextDeltaRoundTripStoresTheNewVersion) {
  std::string docs = folder("docs");
  const std::string base = "one\ntwo\nthree\n";
  // Against the base, the second line is replaced, a fourth is added, and the final newline is
  // gone. The missing newline matters: a rebuild that adds one would give another hash.
  const std::string next = "one\n2\nthree\nfour";
  upload(docs, "/t.txt", base);
  // The deduced return type is a plain value, so the result is a copy and not a reference into the
  // parsed answer.
  auto strategy = [&](const std::string& hash, bool isText) {
    return http
        ->post("/api/sync/delta/strategy",
               json{{"hash", hash}, {"is_text", isText}, {"size", next.size()}})
        .json()["strategy"];
  };
  // A text diff is offered only when both conditions hold: the client calls the file text and the
  // server has the base. Each of the next two lines drops one of them.
  EXPECT_EQ(strategy(sha256Hex(base), true), "text_diff");
  EXPECT_EQ(strategy(sha256Hex(base), false), "full");
  EXPECT_EQ(strategy(sha256Hex("unknown base"), true), "full");

  HttpResult delta =
      http->post("/api/sync/delta/text", json{{"hash", sha256Hex(base)}, {"new_content", next}});
  ASSERT_EQ(delta.status, 200) << delta.body;
  json ops = delta.json()["ops"];
  EXPECT_FALSE(ops.empty());
  EXPECT_TRUE(ops[0].contains("type") && ops[0].contains("lines") && ops[0].contains("start"));

  HttpResult applied = http->post(
      "/api/sync/delta/text/apply",
      json{{"folder_id", docs}, {"hash", sha256Hex(base)}, {"ops", ops}, {"path", "/t.txt"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["file"]["hash"], sha256Hex(next));
  EXPECT_EQ(applied.json()["file"]["version"], 2);
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex(next)).body, next);

  // The same operations do not fit another base.
  upload(docs, "/other.txt", "x\ny\n");
  HttpResult misfit = http->post(
      "/api/sync/delta/text/apply",
      json{{"folder_id", docs}, {"hash", sha256Hex("x\ny\n")}, {"ops", ops}, {"path", "/o.txt"}});
  // The base was uploaded just before, so the hash lookup succeeds and the refusal comes from the
  // operations, which were made for a three-line text. An unknown base would answer 404 in a delta
  // request.
  EXPECT_EQ(misfit.status, 400);
}

// The client claims is_text in both cases, so the server has to look at the stored bytes itself
// and overrule the claim.
TEST_F(ServerTest, BinaryOrInvalidUtf8BasesAreSentWhole) {
  std::string docs = folder("docs");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a newline follows, so this text is
  // invalid.
  std::string latin1 = "caf\xe9\n";
  // These bytes are valid UTF-8, so here it is the NUL that marks the content as binary. The
  // length of 4 is needed to get past it.
  std::string binary("a\0b\n", 4);
  upload(docs, "/l.txt", latin1);
  upload(docs, "/b.bin", binary);
  for (const std::string& base : {latin1, binary}) {
    json r = http->post("/api/sync/delta/strategy",
                        json{{"hash", sha256Hex(base)}, {"is_text", true}, {"size", 10}})
                 .json();
    EXPECT_EQ(r["strategy"], "full");
  }
}

TEST_F(ServerTest, DeleteRemovesTheFileAndIsQuietForAMissingOne) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "alpha");
  HttpResult r = http->post("/api/sync/delete", json{{"folder_id", docs}, {"path", "/a.txt"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["deleted"], true);
  // An empty file list is left out of the tree, so the absent key shows that the file is gone.
  EXPECT_FALSE(http->get("/api/folders/" + docs + "/tree").json().contains("files"));
  r = http->post("/api/sync/delete", json{{"folder_id", docs}, {"path", "/a.txt"}});
  EXPECT_EQ(r.status, 200);
  // Deleting again is no error, so a client can repeat the request after a lost answer; the flag
  // tells whether anything was removed.
  EXPECT_EQ(r.json()["deleted"], false);
  // A new file at the path starts again at version 1.
  EXPECT_EQ(upload(docs, "/a.txt", "alpha")["version"], 1);
}

// Listings and batch answers are written straight, not dumped from a
// document: they must still be compact wire JSON with the records' fields
// in their order, also for names that need escaping.
TEST_F(ServerTest, AnswersWrittenStraightAreCompactWireJsonInFieldOrder) {
  // The quote must be escaped in JSON, while the angle brackets, the ampersand and the two-byte é
  // test how the writer treats characters that some encoders also escape.
  const std::string docs = folder("d\"o<c>s & caf\xc3\xa9");
  const std::string sub = folder("sub", docs);
  // The third item names an unknown folder on purpose, so that the answer contains an error record
  // next to two file records. None of the items gives a base_version, and new files are accepted
  // without it.
  const json items = {
      {{"path", "/a \"b\" <c>.txt"}, {"folder_id", docs}, {"content", base64Encode("x")}},
      {{"path", "/x/\xc3\xa9.txt"}, {"folder_id", sub}, {"content", base64Encode("y")}},
      {{"path", "/bad"}, {"folder_id", "nope"}, {"content", base64Encode("z")}}};
  // The order matters twice. A braced list is evaluated from left to right, so the upload comes
  // first and the later answers have files to show; and the checks below pick the answers by
  // index.
  const std::vector<HttpResult> answers = {
      http->post("/api/sync/batch/inline-upload", json{{"items", items}}),
      http->get("/api/folders/" + docs + "/tree"),
      http->get("/api/sync/merkle/" + docs),
      http->post("/api/sync/merkle/" + docs + "/diff", json{{"hashes", json::object()}}),
      http->post("/api/sync/batch/download", json{{"hashes", {sha256Hex("x"), sha256Hex("gone")}}}),
  };
  for (const HttpResult& r : answers) {
    ASSERT_EQ(r.status, 200) << r.body;
    // Parsing keeps the key order and writes the result again in compact form. The bytes match
    // only if the answer had no spare whitespace and used the same escapes. A map that sorts its
    // keys would not do here.
    EXPECT_EQ(r.body, quorvel::json::dumpCompact(OrderedJson::parse(r.body))) << r.body;
  }
  // Collects an object's keys in the order they were sent, so comparing the lists catches a
  // missing, an extra or a moved field.
  auto keys = [](const OrderedJson& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
  };
  const std::vector<std::string> fileKeys = {
      "id", "name", "path", "hash", "size", "version", "owner_id", "folder_id", "updated_at"};
  const OrderedJson results = OrderedJson::parse(answers[0].body)["results"];
  EXPECT_EQ(keys(results[0]), (std::vector<std::string>{"path", "file"}));
  EXPECT_EQ(keys(results[0]["file"]), fileKeys);
  EXPECT_EQ(keys(results[2]), (std::vector<std::string>{"path", "error"}));
  const OrderedJson tree = OrderedJson::parse(answers[1].body);
  // parent_id is present although docs is a top-level folder. children and files appear because
  // sub exists and the first item was stored in docs; empty lists would be left out.
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"id", "name", "path", "owner_id", "parent_id",
                                                  "updated_at", "children", "files"}));
  EXPECT_EQ(keys(tree["files"][0]), fileKeys);
  EXPECT_EQ(keys(OrderedJson::parse(answers[2].body)),
            (std::vector<std::string>{"folder_id", "path", "merkle_hash", "children"}));
  EXPECT_EQ(keys(OrderedJson::parse(answers[3].body)),
            (std::vector<std::string>{"changed_folders", "files"}));
  const OrderedJson downloaded = OrderedJson::parse(answers[4].body)["items"];
  EXPECT_EQ(keys(downloaded[0]), (std::vector<std::string>{"hash", "content", "size"}));
  // A hash that is not found still gets content and size, with error added at the end.
  EXPECT_EQ(keys(downloaded[1]), (std::vector<std::string>{"hash", "content", "size", "error"}));
}

}  // namespace
}  // namespace quorvel::devserver::testing
