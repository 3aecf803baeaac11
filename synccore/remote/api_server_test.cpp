// The API client against the reference server over loopback sockets: every
// endpoint's main path, the status rules (with the server's fault injection),
// answers of the wrong shape, broken downloads and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "devserver/server.h"
#include "synccore/remote/api.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

// Checks the API client against a development server started afresh for each fixture test. SetUp
// starts the server, issues a token for one account and builds the client with it, so a test
// begins signed in. Uploads go through the client's two steps of init and chunk, and downloads
// collect the sink's pieces in a string. To get answers the server would not give by itself, a
// test queues a fault for a route just before the call that should meet it. The certificate test
// stands apart from the fixture, because its server needs a key of its own.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a fixed code the sign-in test knows what to submit without reading any mail.
    auto server = devserver::Server::Start({.fixedCode = "123456"});
    // A fatal failure here keeps the test body from running, so the tests use server_ and api_
    // without checking them for null.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto token = server_->issueToken("ann@example.com");
    ASSERT_TRUE(token) << token.error().message();
    api_ = NewAPIClient(server_->url(), *token);
  }

  // Faults belong to this test's server and vanish with it. The tests queue prepared answers with
  // a count of 1, so that the next request to the route gets the answer and later ones reach the
  // real handler.
  devserver::Faults& faults() { return server_->faults(); }

  // Uploads content as a new file of the folder and returns its record.
  FileInfo upload(const std::string& folderID, const std::string& path, std::string_view content) {
    // The hash names the content on the server: init uses it to decide whether the bytes must be
    // sent, and a download asks for them by it.
    const std::string hash = sha256Hex(content);
    auto init = api_->UploadInit({.Path = path,
                                  .FolderID = folderID,
                                  .Hash = hash,
                                  .Size = static_cast<int64_t>(content.size())});
    // Not ASSERT: gtest's fatal checks need a function that returns void. After a failure the
    // helper goes on and returns an empty FileInfo.
    EXPECT_TRUE(init) << init.error().message();
    // With status "exists" the server has registered the file from content it already holds, so
    // there is no chunk to send and the record comes from the init answer, if it carries one.
    if (!init || init->Status == "exists") return init && init->File ? *init->File : FileInfo{};
    http::StringSource source(content);
    auto file = api_->UploadChunk(init->UploadID, source);
    EXPECT_TRUE(file) << file.error().message();
    // Two layers to unwrap: the Result of the call and the optional record inside it, which an
    // answer may lack.
    return file && *file ? **file : FileInfo{};
  }

  // Appends to out and does not clear it, so a test that reuses a string clears it first. After a
  // failed transfer out still holds the pieces that came before the failure.
  Result<int64_t> download(const std::string& hash, std::string& out) {
    return api_->Download(hash, [&](std::string_view piece) -> Result<> {
      out.append(piece);
      return {};
    });
  }

  // Declared before api_ and so destroyed after it: the fixture lets go of its client while the
  // server still exists.
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<APIClient> api_;
};

TEST_F(ApiServerTest, SignInWithAnEmailCode) {
  // The extra slash checks that the client joins its base URL and the paths cleanly. There is no
  // token yet, as for a user who is about to sign in.
  auto anonymous = NewAPIClient(server_->url() + "/", "");
  ASSERT_TRUE(anonymous->SendCode("bob@example.com"));
  EXPECT_EQ(server_->lastCode("bob@example.com"), "123456");

  auto wrong = anonymous->Verify("bob@example.com", "000000");
  ASSERT_FALSE(wrong);
  // Matches any status from 400 to 499, so the test does not fix which one the server picks for a
  // wrong code.
  EXPECT_TRUE(wrong.error().message().starts_with("API error (4")) << wrong.error().message();

  auto verified = anonymous->Verify("bob@example.com", "123456");
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_FALSE(verified->Token.empty());
  EXPECT_EQ(verified->User.Email, "bob@example.com");
  EXPECT_FALSE(verified->User.ID.empty());

  // The token opens the account's requests; no token does not.
  EXPECT_TRUE(NewAPIClient(server_->url(), verified->Token)->ListFolders(""));
  // Verify hands the token back and does not install it: the same client is still refused after a
  // successful sign-in.
  EXPECT_FALSE(anonymous->ListFolders(""));

  // An answer without "user" still gives the token.
  faults().failNext("/api/auth/verify", 1, 200, R"({"token":"t"})");
  auto bare = anonymous->Verify("bob@example.com", "123456");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (VerifyResponse{.Token = "t"}));
}

TEST_F(ApiServerTest, FoldersAndTrees) {
  auto root = api_->CreateFolder("__root__", std::nullopt);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_FALSE(root->ParentID.has_value());
  auto docs = api_->CreateFolder("docs", std::nullopt);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->Path, "/docs");
  auto sub = api_->CreateFolder("sub", docs->ID);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Path, "/docs/sub");
  EXPECT_EQ(sub->ParentID, docs->ID);

  auto top = api_->ListFolders("");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const Folder& f : *top) names.push_back(f.Name);
  // The list is compared as a whole, so sorting keeps the test independent of the server's order.
  // That "sub" is absent shows that this call lists the top level, not the whole tree.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"__root__", "docs"}));

  upload(sub->ID, "/n.txt", "note");
  auto tree = api_->GetFolderTree(docs->ID);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->ID, docs->ID);
  EXPECT_TRUE(tree->Files.empty());
  ASSERT_EQ(tree->Children.size(), 1u);
  EXPECT_EQ(tree->Children[0].ID, sub->ID);
  ASSERT_EQ(tree->Children[0].Files.size(), 1u);
  EXPECT_EQ(tree->Children[0].Files[0].Hash, sha256Hex("note"));

  EXPECT_FALSE(api_->GetFolderTree("no-such-folder"));
}

TEST_F(ApiServerTest, UploadDownloadAndDelete) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  const std::string content = "hello\nworld\n";
  const FileInfo file = upload(root.ID, "/a.txt", content);
  EXPECT_EQ(file.Hash, sha256Hex(content));
  EXPECT_EQ(file.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(file.Version, 1);

  // Known content is registered without sending it again.
  auto again = api_->UploadInit(
      {.Path = "/copy.txt", .FolderID = root.ID, .Hash = file.Hash, .Size = file.Size});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "exists");

  std::string got;
  auto n = download(file.Hash, got);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(content.size()));
  EXPECT_EQ(got, content);

  // An empty file downloads as zero bytes, not as an error.
  const FileInfo empty = upload(root.ID, "/empty", "");
  got.clear();
  ASSERT_TRUE(download(empty.Hash, got));
  EXPECT_EQ(got, "");

  auto del = api_->DeleteFile("/a.txt", root.ID);
  ASSERT_TRUE(del) << del.error().message();
  auto tree = api_->GetFolderTree(root.ID).value();
  for (const FileInfo& f : tree.Files) EXPECT_NE(f.Path, "/a.txt");
}

TEST_F(ApiServerTest, WritesAndDeletesOnAStaleBaseAreRefusedAsRemoteChanged) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  const FileInfo old = upload(root.ID, "/a.txt", "one\n");
  // Sent without a BaseHash, so the server overwrites what it holds, and old.Hash no longer
  // describes the current file.
  upload(root.ID, "/a.txt", "two\n");  // another writer

  const std::string mine = "mine\n";
  auto init = api_->UploadInit({.Path = "/a.txt",
                                .FolderID = root.ID,
                                .Hash = sha256Hex(mine),
                                .Size = static_cast<int64_t>(mine.size()),
                                .BaseHash = old.Hash});
  // The old text can still be diffed against by its hash after the path has moved on. What gets
  // refused is applying the result, because old.Hash is then also the expected base.
  auto ops = api_->ComputeTextDelta(old.Hash, mine).value();
  auto delta = api_->ApplyTextDelta(old.Hash, ops, "/a.txt", root.ID);
  auto del = api_->DeleteFile("/a.txt", root.ID, old.Hash);
  ASSERT_FALSE(init);
  ASSERT_FALSE(delta);
  ASSERT_FALSE(del);
  for (const Error* e : {&init.error(), &delta.error(), &del.error()}) {
    EXPECT_TRUE(e->is(Errc::remote_changed)) << e->message();
    EXPECT_TRUE(e->message().starts_with("API error (412): ")) << e->message();
  }

  // Another writer between upload init and the chunk.
  const FileInfo now = api_->GetFolderTree(root.ID).value().Files.at(0);
  // now.Hash is current, so init passes this time; the base goes stale only with the next upload.
  init = api_->UploadInit({.Path = "/a.txt",
                           .FolderID = root.ID,
                           .Hash = sha256Hex(mine),
                           .Size = static_cast<int64_t>(mine.size()),
                           .BaseHash = now.Hash});
  ASSERT_TRUE(init) << init.error().message();
  upload(root.ID, "/a.txt", "three\n");
  http::StringSource source(mine);
  auto chunk = api_->UploadChunk(init->UploadID, source);
  ASSERT_FALSE(chunk);
  // The base is checked again when the bytes arrive, or the earlier go-ahead would overwrite
  // "three".
  EXPECT_TRUE(chunk.error().is(Errc::remote_changed)) << chunk.error().message();
  EXPECT_TRUE(chunk.error().message().starts_with("upload chunk failed (412): "));

  auto refused =
      api_->BatchInlineUpload({makeInlineUploadItem("/a.txt", root.ID, mine, 0, now.Hash)});
  // A batch reports a stale base per item: the call succeeds and the refusal is in the item's
  // Error.
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->at(0).Error, kRemoteChangedError);
}

TEST_F(ApiServerTest, BatchesDeltasAndMerkle) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  const FileInfo a = upload(root.ID, "/a.txt", "one\ntwo\n");
  // Has the length of a SHA-256 hex digest but belongs to no content uploaded here.
  const std::string unknown(64, 'f');

  auto check = api_->BatchHashCheck({a.Hash, unknown});
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Existing, std::vector<std::string>{a.Hash});
  EXPECT_EQ(check->Missing, std::vector<std::string>{unknown});

  auto contents = api_->BatchDownload({a.Hash, unknown});
  ASSERT_TRUE(contents) << contents.error().message();
  EXPECT_EQ(*contents, (std::map<std::string, std::string>{{a.Hash, "one\ntwo\n"}}));

  auto results = api_->BatchInlineUpload({makeInlineUploadItem("/b.txt", root.ID, "bee", 0),
                                          makeInlineUploadItem("/c.bin", root.ID, "\0\xff", 0)});
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].Path, "/b.txt");
  ASSERT_TRUE((*results)[0].File.has_value());
  EXPECT_EQ((*results)[0].File->Hash, sha256Hex("bee"));
  EXPECT_EQ((*results)[0].Error, "");

  auto strategy = api_->GetDeltaStrategy(a.Hash, 12, true);
  ASSERT_TRUE(strategy) << strategy.error().message();
  EXPECT_EQ(*strategy, "text_diff");
  const std::string edited = "one\n2\ntwo\n";
  auto ops = api_->ComputeTextDelta(a.Hash, edited);
  ASSERT_TRUE(ops) << ops.error().message();
  auto applied = api_->ApplyTextDelta(a.Hash, *ops, "/a.txt", root.ID);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(applied->has_value());
  EXPECT_EQ((*applied)->Hash, sha256Hex(edited));
  EXPECT_EQ((*applied)->Version, 2);

  auto merkle = api_->GetMerkleTree(root.ID);
  ASSERT_TRUE(merkle) << merkle.error().message();
  EXPECT_EQ(merkle->FolderID, root.ID);
  EXPECT_EQ(merkle->MerkleHash.size(), 64u);
  // A client sends the hashes it knows. With the current root hash nothing differs; with the empty
  // map below, the root itself is reported as changed.
  auto same = api_->MerkleDiff(root.ID, {{root.ID, merkle->MerkleHash}});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->ChangedFolders.empty());
  auto changed = api_->MerkleDiff(root.ID, {});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->ChangedFolders, std::vector<std::string>{root.ID});
}

TEST_F(ApiServerTest, StatusRulesOfJsonRequests) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The border is 400: 399 passes although its body is not JSON, since SendCode does not decode
  // it, and 400 fails. The error text carries the body byte for byte, padding included.
  const Case cases[] = {
      {200, "", ""},
      {204, "", ""},
      {399, "not json at all", ""},
      {400, "bad", "API error (400): bad"},
      {404, "", "API error (404): "},
      {500, R"({"error":"boom"})", R"(API error (500): {"error":"boom"})"},
      {503, " padded \n", "API error (503):  padded \n"},
  };
  for (const Case& c : cases) {
    faults().failNext("/api/auth/send-code", 1, c.status, c.body);
    auto r = api_->SendCode("ann@example.com");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A 399 answer is decoded like any success; DeleteFile reads no answer.
  faults().failNext("/api/folders", 1, 399, "[]");
  auto folders = api_->ListFolders("");
  ASSERT_TRUE(folders) << folders.error().message();
  EXPECT_TRUE(folders->empty());
  faults().failNext("/api/sync/delete", 1, 200, "<html>ok</html>");
  EXPECT_TRUE(api_->DeleteFile("/x", "d"));
}

TEST_F(ApiServerTest, AnswersOfTheWrongShapeAreErrors) {
  struct Case {
    std::string route;
    std::string body;
    // The call is kept back in a function so that the loop can queue the fault first. The made-up
    // ids do not matter, as the queued answer is given in place of the real handler's.
    std::function<bool()> call;  // true when the call succeeded
  };
  const Case cases[] = {
      {"/api/folders", R"({"id":"x"})", [&] { return bool(api_->ListFolders("")); }},
      {"/api/folders", R"([{"id":7}])", [&] { return bool(api_->ListFolders("")); }},
      {"/api/folders", "[]", [&] { return bool(api_->GetFolderTree("d")); }},
      {"/api/folders", "not json", [&] { return bool(api_->CreateFolder("x", std::nullopt)); }},
      {"/api/auth/verify", R"({"token":5})", [&] { return bool(api_->Verify("a", "b")); }},
      {"/api/sync/merkle/", R"({"children":{}})", [&] { return bool(api_->GetMerkleTree("d")); }},
      {"/api/sync/batch/download", R"({"items":[{"hash":1}]})",
       [&] { return bool(api_->BatchDownload({"h"})); }},
      {"/api/sync/delta/strategy", R"({"strategy":["full"]})",
       [&] { return bool(api_->GetDeltaStrategy("h", 1, true)); }},
      {"/api/sync/upload/chunk", R"({"file":"x"})",
       [&] {
         http::StringSource s("x");
         return bool(api_->UploadChunk("u", s));
       }},
  };
  for (const Case& c : cases) {
    faults().failNext(c.route, 1, 200, c.body);
    EXPECT_FALSE(c.call()) << c.route << " " << c.body;
  }
}

TEST_F(ApiServerTest, BatchDownloadLeavesOutFailedAndUndecodableItems) {
  // Item "a" does not decode and "c" carries an error, so both are left out. "b" comes twice,
  // first as "ab", then as "b", and the later one wins.
  faults().failNext(
      "/api/sync/batch/download", 1, 200,
      R"({"items":[{"hash":"a","content":"!!!!"},{"hash":"b","content":"YWI="},)"
      R"({"hash":"c","content":"YQ==","error":"gone"},{"hash":"b","content":"Yg=="}]})");
  auto contents = api_->BatchDownload({"a", "b", "c"});
  ASSERT_TRUE(contents) << contents.error().message();
  EXPECT_EQ(*contents, (std::map<std::string, std::string>{{"b", "b"}}));
}

TEST_F(ApiServerTest, ChunkUploadAcceptsOnly200) {
  http::StringSource data("abc");
  // JSON requests accept anything below 400, but here 201 fails even with a well-formed record in
  // the body.
  faults().failNext("/api/sync/upload/chunk", 1, 201, R"({"file":{"id":"f"}})");
  auto created = api_->UploadChunk("u", data);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), R"(upload chunk failed (201): {"file":{"id":"f"}})");

  faults().failNext("/api/sync/upload/chunk", 1, 500, "disk full");
  auto failed = api_->UploadChunk("u", data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "upload chunk failed (500): disk full");

  faults().failNext("/api/sync/upload/chunk", 1, 200, "{}");
  auto none = api_->UploadChunk("u", data);
  ASSERT_TRUE(none) << none.error().message();
  // An answer without "file" is a success with no record, so callers must test the optional before
  // using it.
  EXPECT_FALSE(none->has_value());

  // An unknown upload id is refused by the server itself.
  auto unknown = api_->UploadChunk("no-such-upload", data);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("upload chunk failed (4"))
      << unknown.error().message();

  // Also while a large body is still on its way: the refusal is what the
  // caller hears, not the connection closed under the rest of the body.
  const std::string big(8 << 20, 'b');
  http::StringSource bigData(big);
  auto early = api_->UploadChunk("no-such-upload", bigData);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().message().starts_with("upload chunk failed (4"))
      << early.error().message();
}

TEST_F(ApiServerTest, DownloadAcceptsOnly200AndNeverFeedsTheSinkOtherwise) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  const FileInfo file = upload(root.ID, "/a", "content");
  for (const int status : {204, 206, 301, 404, 500}) {
    // The route is matched as a prefix, since the real target ends in the hash. A 204 has no body,
    // hence the empty one.
    faults().failNext("/api/sync/download/", 1, status, status == 204 ? "" : "partial");
    std::string got;
    auto r = download(file.Hash, got);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), fmt::format("download failed: {}", status));
    EXPECT_EQ(got, "");
  }
  std::string got;
  EXPECT_FALSE(download(std::string(64, '0'), got));
}

TEST_F(ApiServerTest, BrokenDownloadStreamIsAnError) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  std::string content(1 << 20, 'x');
  // Every seventh byte gets the low eight bits of its offset: 7 at offset 7, 3 at offset 259. The
  // uneven pattern helps the final comparison notice misplaced pieces.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  const FileInfo file = upload(root.ID, "/big", content);

  faults().cutDownloadAfter(100000);
  std::string got;
  auto cut = download(file.Hash, got);
  ASSERT_FALSE(cut) << "a cut stream came back as " << *cut << " bytes";
  // At most the cut length arrives; pieces already given to the sink are not taken back.
  EXPECT_LE(got.size(), 100000u);

  // The sink's own error ends the transfer and comes back unchanged.
  auto refused = api_->Download(file.Hash, [](std::string_view) -> Result<> {
    return fail(Error("disk full", std::make_error_code(std::errc::no_space_on_device)));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  EXPECT_TRUE(refused.error().is(std::errc::no_space_on_device));

  // Drops the partial bytes. The same client must work again after a cut and a refused transfer.
  got.clear();
  ASSERT_TRUE(download(file.Hash, got));
  EXPECT_EQ(got, content);
}

TEST_F(ApiServerTest, SharedByThreadsWithConnectionReuse) {
  const Folder root = api_->CreateFolder("__root__", std::nullopt).value();
  const FileInfo file = upload(root.ID, "/a", "shared");
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest by reference, which works
    // because the threads are joined before these locals go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string got;
        // Counted rather than asserted: a fatal check in a thread would only leave the lambda. A
        // round adds at most one failure.
        if (!api_->ListFolders("") || !download(file.Hash, got) || got != "shared") ++failures;
        // Rewrites the token with its own value while other threads read it, so the requests stay
        // valid.
        if (t == 0) api_->SetToken(api_->getToken());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The 6 threads make 360 requests over at most 12 connections, setup included.
  EXPECT_LE(api_->connectionsOpened(), 2 * kThreads);

  // One thread in sequence keeps using one connection.
  const int64_t before = api_->connectionsOpened();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(api_->ListFolders(""));
  EXPECT_LE(api_->connectionsOpened() - before, 1);
}

TEST_F(ApiServerTest, SlowJsonAnswersRunOutOfTime) {
  using namespace std::chrono_literals;
  auto impatient = NewAPIClient(server_->url(), api_->getToken(), {.timeouts = {.total = 200ms}});
  faults().delay("/api/folders", 1000ms);
  auto r = impatient->ListFolders("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::timed_out)) << r.error().message();
  faults().clear();
}

TEST(ApiTlsTest, CertificatesAreVerified) {
  // A self-signed certificate for the loopback address only.
  testutil::TempDir dir;
  auto made =
      testutil::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "key.pem",
                            "-out", dir / "cert.pem", "-days", "2", "-subj", "/CN=quorvel-test",
                            "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto server = devserver::Server::Start(
      {.fixedCode = "123456", .tlsCertFile = dir / "cert.pem", .tlsKeyFile = dir / "key.pem"});
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = (*server)->url();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  const std::string token = (*server)->issueToken("ann@example.com").value();

  // Not in the system trust store: refused.
  auto untrusted = NewAPIClient(url, token)->ListFolders("");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();

  // Trusted, and the name matches.
  const http::Options trusting{.caFile = dir / "cert.pem"};
  auto trusted = NewAPIClient(url, token, trusting)->ListFolders("");
  EXPECT_TRUE(trusted) << trusted.error().message();

  // Trusted, but issued for another name.
  const std::string byName = "https://localhost:" + std::to_string((*server)->port());
  auto wrongName = NewAPIClient(byName, token, trusting)->ListFolders("");
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().message().find("host name"), std::string::npos)
      << wrongName.error().message();
}

}  // namespace
}  // namespace quorvel
