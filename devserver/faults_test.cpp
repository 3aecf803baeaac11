// Fault injection, in-process and over the test-hook route.
#include <gtest/gtest.h>

#include <chrono>

#include "base/crypto.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

// Each matching request uses up one of the two failures, so the third gets the real answer without
// a call to clear().
TEST_F(ServerTest, FailNextAnswersTheGivenStatusAndBodyThenRecovers) {
  server->faults().failNext("/api/folders", 2, 503, R"({"error":"busy"})");
  for (int i = 0; i < 2; ++i) {
    HttpResult r = http->get("/api/folders");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"busy"})");
  }
  EXPECT_EQ(http->get("/api/folders").status, 200);
  // A route matches by prefix and other routes are untouched.
  server->faults().failNext("/api/sync/download/", 1, 500, "");
  // Sent while the download failure is still pending: a request to another route neither fails nor
  // uses up the single failure, which the next request still meets.
  EXPECT_EQ(http->get("/api/folders").status, 200);
  // The faulted route ends at the slash and the request adds a hash to it, so only a prefix match
  // can give the 500.
  EXPECT_EQ(http->get("/api/sync/download/" + std::string(kEmptySha256)).status, 500);
}

TEST_F(ServerTest, DelayHoldsTheRouteBackUntilCleared) {
  server->faults().delay("/api/folders", std::chrono::milliseconds(150));
  // The clock starts before the request is sent, so the measured time covers the whole delay. Only
  // a lower bound is checked, since a busy machine may take longer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http->get("/api/folders").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  server->faults().clear();
  EXPECT_EQ(http->get("/api/folders").status, 200);
}

// Both faults are set for one download. The full fetch after each shows that the fault is used up
// and that the stored content was never touched.
TEST_F(ServerTest, DownloadsCanBeCutOrCorrupted) {
  std::string docs = folder("docs");
  std::string content(100000, 'q');
  upload(docs, "/q.bin", content);
  const std::string path = "/api/sync/download/" + sha256Hex(content);

  server->faults().cutDownloadAfter(1000, 1);
  HttpResult cut = http->get(path);
  EXPECT_FALSE(cut.error.empty());  // the body ended before its Content-Length
  // The client keeps the bytes that came before the break, here 1000 of 100000, next to the error.
  // A caller that looked at the body alone would take them for the file.
  EXPECT_EQ(cut.body.size(), 1000u);
  EXPECT_EQ(http->get(path).body, content);

  server->faults().corruptDownload(1);
  HttpResult corrupt = http->get(path);
  EXPECT_EQ(corrupt.status, 200);
  // The size and status are those of a good download, so only hashing the body reveals the damage.
  EXPECT_EQ(corrupt.body.size(), content.size());
  EXPECT_NE(sha256Hex(corrupt.body), sha256Hex(content));
  EXPECT_EQ(http->get(path).body, content);
}

// Unlike a cut download, these answers end where their headers say they do. The client sees no
// transport error, and only the size or the hash tells that the content is wrong.
TEST_F(ServerTest, HostileDownloadsAreFramedHonestlyWithTheWrongLength) {
  std::string docs = folder("docs");
  std::string content(5000, 'q');
  upload(docs, "/q.bin", content);
  const std::string path = "/api/sync/download/" + sha256Hex(content);
  // The first argument is a change in length, not a length: 5000 - 1000 leaves the first 4000
  // bytes.
  server->faults().resizeDownload(-1000, 1);
  HttpResult cut = http->get(path);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.error.empty()) << cut.error;  // complete as HTTP goes
  EXPECT_EQ(cut.body, content.substr(0, 4000));
  // A positive change pads the body with 'x', giving 5003 bytes. The content is all 'q', so the
  // padding cannot be mistaken for it.
  server->faults().resizeDownload(3, 1);
  HttpResult padded = http->get(path);
  EXPECT_TRUE(padded.error.empty()) << padded.error;
  EXPECT_EQ(padded.body, content + "xxx");
  EXPECT_EQ(http->get(path).body, content);
}

TEST_F(ServerTest, HostileListingsCarryTheGivenPathsUntilCleared) {
  std::string docs = folder("docs");
  upload(docs, "/real.txt", "real");
  // The explicit length keeps the zero byte and the 'b' after it; built from the pointer alone,
  // the string would end at "/a".
  const std::string nul("/a\0b", 4);
  // 301 bytes with the slash, more than the 255 bytes that common file systems allow for one name.
  const std::string longName = "/" + std::string(300, 'n');
  // The first list adds files, each with path, hash and size; the second adds folders by path
  // alone.
  server->faults().listHostile({{"/../evil", sha256Hex("real"), 4}, {nul, sha256Hex("real"), 4}},
                               {"/.quorvel", longName});
  json tree = http->get("/api/folders/" + docs + "/tree").json();
  // One real file and two injected ones. The real one comes first, so the injected entries start
  // at index 1, in the order given.
  ASSERT_EQ(tree["files"].size(), 3u);
  EXPECT_EQ(tree["files"][1]["path"], "/../evil");
  // Injected entries carry the id of the folder that was asked for, so they look like its own.
  EXPECT_EQ(tree["files"][1]["folder_id"], docs);
  EXPECT_EQ(tree["files"][2]["path"], nul);
  ASSERT_EQ(tree["children"].size(), 2u);
  EXPECT_EQ(tree["children"][0]["path"], "/.quorvel");
  EXPECT_EQ(tree["children"][1]["path"], longName);
  EXPECT_EQ(tree["children"][1]["parent_id"], docs);
  // With an empty set of hashes the client claims to have nothing, so the diff lists the real file
  // and both injected ones.
  json diff =
      http->post("/api/sync/merkle/" + docs + "/diff", json{{"hashes", json::object()}}).json();
  EXPECT_EQ(diff["files"].size(), 3u);

  server->faults().clear();
  tree = http->get("/api/folders/" + docs + "/tree").json();
  EXPECT_EQ(tree["files"].size(), 1u);
  // A folder without subfolders has no "children" key at all, rather than an empty array.
  EXPECT_FALSE(tree.contains("children"));
}

TEST_F(ServerTest, DeepJsonAnswers) {
  server->faults().answerDeepJson("/api/folders", 5000, 1);
  HttpResult deep = http->get("/api/folders");
  EXPECT_EQ(deep.status, 200);
  // Compared as text, not parsed: 5000 opening brackets and then 5000 closing ones, 10000 bytes in
  // all. The next request gets the real list, empty because this test creates no folder.
  EXPECT_EQ(deep.body, std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_EQ(http->get("/api/folders").body, "[]");
}

TEST_F(ServerTest, HostileModeOverTheTestHookRoute) {
  // This client carries no token: the hook routes answer without one, while the folder routes are
  // called through the fixture's http.
  TestHttp admin(server->url());
  std::string docs = folder("docs");
  // The file entry leaves out the size, which the route accepts.
  ASSERT_EQ(admin
                .post("/api/_test/faults", json{{"op", "list_hostile"},
                                                {"files", {{{"path", "/../x"}, {"hash", "h"}}}},
                                                {"folders", {"/.quorvel"}}})
                .status,
            200);
  json tree = http->get("/api/folders/" + docs + "/tree").json();
  // No file was uploaded here, so the injected one is at index 0.
  EXPECT_EQ(tree["files"][0]["path"], "/../x");
  EXPECT_EQ(tree["children"][0]["path"], "/.quorvel");
  ASSERT_EQ(admin
                .post("/api/_test/faults",
                      json{{"op", "deep_json"}, {"route", "/api/folders"}, {"depth", 3}})
                .status,
            200);
  EXPECT_EQ(http->get("/api/folders").body, "[[[]]]");
  // For these operations only the acceptance of their arguments is checked, not their effect.
  for (const json& op : {json{{"op", "resize_download"}, {"delta", -1}},
                         json{{"op", "announce_hostile"}, {"action", "create"}},
                         json{{"op", "flood_notifications"}, {"payload", "x"}, {"count", 2}}}) {
    EXPECT_EQ(admin.post("/api/_test/faults", op).status, 200) << op.dump();
  }
}

TEST_F(ServerTest, FailAfterLetsRequestsPassFirst) {
  // The first number is how many requests pass and the second how many then fail: 1 and 1 give
  // 200, 503, 200.
  server->faults().failAfter("/api/folders", 1, 1, 503, R"({"error":"busy"})");
  EXPECT_EQ(http->get("/api/folders").status, 200);
  EXPECT_EQ(http->get("/api/folders").status, 503);
  EXPECT_EQ(http->get("/api/folders").status, 200);
}

TEST_F(ServerTest, BatchDownloadsCanBeCorrupted) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "alpha");
  const json request{{"hashes", {sha256Hex("alpha")}}};
  server->faults().corruptBatchDownload(1);
  json bad = http->post("/api/sync/batch/download", request).json();
  // The damage is done to the content before it is encoded: the base64 still decodes, to five
  // bytes that differ from "alpha".
  std::string bytes = base64Decode(bad["items"][0]["content"].get<std::string>()).value();
  EXPECT_EQ(bytes.size(), 5u);
  EXPECT_NE(bytes, "alpha");
  json good = http->post("/api/sync/batch/download", request).json();
  EXPECT_EQ(base64Decode(good["items"][0]["content"].get<std::string>()).value(), "alpha");
}

TEST_F(ServerTest, RequestsCanBeRecorded) {
  http->get("/api/folders");  // before recording: not kept
  server->faults().recordRequests(true);
  server->faults().failNext("/api/sync/batch/hash-check", 1, 500, "");
  http->post("/api/sync/batch/hash-check", json{{"hashes", {"x"}}});
  http->post("/api/sync/batch/hash-check", json{{"hashes", {"y"}}});
  http->get("/api/folders");
  auto seen = server->faults().recordedRequests();
  // The two posts and the get after recordRequests(true). The failed post counts too, as requests
  // are recorded even when a fault answers them.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/sync/batch/hash-check");
  EXPECT_EQ(seen[0].body, "");  // answered by the injected failure unread
  // The single failure went to the first post, so this one was handled normally and its body was
  // kept.
  EXPECT_EQ(json::parse(seen[1].body)["hashes"][0], "y");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].authorization, "Bearer " + token);
  // A second device of the account is told apart by its own token.
  const std::string other = server->issueToken("alice@example.com").value();
  TestHttp(server->url(), other).get("/api/folders");
  TestHttp(server->url()).get("/api/folders");
  seen = server->faults().recordedRequests();
  // Reading the record does not empty it: the three earlier entries stay in front and the two new
  // ones follow at 3 and 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].authorization, "Bearer " + other);
  EXPECT_NE(other, token);
  EXPECT_EQ(seen[4].authorization, "");
  // Turning the recording off stops new entries but keeps the old ones, so the count stays at 5
  // after another request.
  server->faults().recordRequests(false);
  http->get("/api/folders");
  EXPECT_EQ(server->faults().recordedRequests().size(), 5u);
}

TEST_F(ServerTest, BatchPathsAndDeltaStrategyCanBeForced) {
  std::string docs = folder("docs");
  server->faults().stripBatchResultPaths(true);
  json results =
      http->post("/api/sync/batch/inline-upload", json{{"items",
                                                        {{{"path", "/sub/b.txt"},
                                                          {"folder_id", docs},
                                                          {"content", base64Encode("beta")},
                                                          {"base_version", 0}}}}})
          .json()["results"];
  // Only the last part of "/sub/b.txt" comes back, without its directory or the leading slash.
  EXPECT_EQ(results[0]["path"], "b.txt");

  server->faults().forceDeltaStrategy("block_delta");
  // The same question is asked again after clear(). It then gets "full", which shows that
  // "block_delta" came from the fault and not from the input.
  json s = http->post("/api/sync/delta/strategy",
                      json{{"hash", sha256Hex("x")}, {"size", 1}, {"is_text", false}})
               .json();
  EXPECT_EQ(s["strategy"], "block_delta");
  server->faults().clear();
  s = http->post("/api/sync/delta/strategy",
                 json{{"hash", sha256Hex("x")}, {"size", 1}, {"is_text", false}})
          .json();
  EXPECT_EQ(s["strategy"], "full");
}

TEST_F(ServerTest, TestHookRouteSetsFaultsAndIssuesTokens) {
  TestHttp admin(server->url());
  HttpResult set = admin.post("/api/_test/faults", json{{"op", "fail_next"},
                                                        {"route", "/api/folders"},
                                                        {"status", 502},
                                                        {"body", R"({"error":"boom"})"}});
  ASSERT_EQ(set.status, 200) << set.body;
  HttpResult failed = http->get("/api/folders");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":"boom"})");
  // An unknown operation is refused rather than ignored, so a misspelt one does not pass for a
  // fault that was set.
  EXPECT_EQ(admin.post("/api/_test/faults", json{{"op", "no_such_fault"}}).status, 400);

  HttpResult issued = admin.post("/api/_test/token", json{{"email", "carol@example.com"}});
  ASSERT_EQ(issued.status, 200);
  // The issued token works at once, with no login step before it.
  TestHttp carol(server->url(), issued.json()["token"]);
  EXPECT_EQ(carol.get("/api/folders").status, 200);

  // The code is requested over the ordinary route first, then read back over the hook. The address
  // is percent-encoded in the query, with %40 for the @ sign.
  admin.post("/api/auth/send-code", json{{"email", "carol@example.com"}});
  EXPECT_EQ(admin.get("/api/_test/code?email=carol%40example.com").json()["code"], "123456");
}

TEST(ServerWithoutTestHooks, HasNoTestHookRoutes) {
  // Started with default options instead of through the fixture, whose server has the hook routes.
  // Without them the paths do not exist, hence 404.
  auto server = Server::Start({}).value();
  TestHttp admin(server->url());
  EXPECT_EQ(admin.post("/api/_test/faults", nlohmann::json{{"op", "clear"}}).status, 404);
  EXPECT_EQ(admin.post("/api/_test/token", nlohmann::json{{"email", "a@b.c"}}).status, 404);
}

}  // namespace
}  // namespace quorvel::devserver::testing
