// Content files on disk: a content goes after the last file that holds it
// (of any user), at once or after a grace, never while a write that is
// about to record it holds it; files that no record names are gone after a
// start.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "devserver/test_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ContentRemoval : public ServerTest {
 protected:
  // Without a grace: a content goes right after the write that let go of
  // its last file.
  void SetUp() override { startServer(data.path(), Options{.keepUnheldContent = {}}); }
  void TearDown() override { server.reset(); }

  std::string blobPath(const std::string& content) const {
    const std::string hash = sha256Hex(content);
    return data / ("blobs/" + hash.substr(0, 2) + "/" + hash);
  }
  bool onDisk(const std::string& content) const {
    return std::filesystem::exists(blobPath(content));
  }
  HttpResult remove(TestHttp& client, const std::string& folderId, const std::string& path) {
    return client.post("/api/sync/delete", json{{"folder_id", folderId}, {"path", path}});
  }
  HttpResult inlineUpload(TestHttp& client, const json& items) {
    return client.post("/api/sync/batch/inline-upload", json{{"items", items}});
  }
  // Waits until a request waits at the stall point; false after 20 s.
  bool waitForStall(const std::string& point) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      for (const std::string& p : server->faults().stalledPoints()) {
        if (p == point) return true;
      }
    }
    return false;
  }

  testutil::TempDir data;
};

TEST_F(ContentRemoval, ContentGoesWithTheLastFileOfAnyUserThatHoldsIt) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "shared");
  upload(docs, "/b.txt", "shared");
  TestHttp bob(server->url(), server->issueToken("bob@example.com").value());
  std::string bobs = bob.post("/api/folders", json{{"name", "bobs"}}).json()["id"];
  ASSERT_EQ(inlineUpload(bob, json::array({{{"path", "/s.txt"},
                                            {"folder_id", bobs},
                                            {"content", base64Encode("shared")}}}))
                .status,
            200);

  // A replaced version's content goes, whichever way the new one came.
  upload(docs, "/c.txt", "first");
  upload(docs, "/c.txt", "second");
  EXPECT_FALSE(onDisk("first"));
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("first")).status, 404);
  ASSERT_EQ(inlineUpload(*http, json::array({{{"path", "/c.txt"},
                                              {"folder_id", docs},
                                              {"content", base64Encode("third")}}}))
                .status,
            200);
  EXPECT_FALSE(onDisk("second"));
  EXPECT_TRUE(onDisk("third"));
  ASSERT_EQ(remove(*http, docs, "/c.txt").status, 200);
  EXPECT_FALSE(onDisk("third"));

  ASSERT_EQ(remove(*http, docs, "/a.txt").status, 200);
  EXPECT_TRUE(onDisk("shared"));
  ASSERT_EQ(remove(*http, docs, "/b.txt").status, 200);
  EXPECT_TRUE(onDisk("shared"));  // bob's file holds it
  EXPECT_EQ(bob.get("/api/sync/download/" + sha256Hex("shared")).body, "shared");
  ASSERT_EQ(remove(bob, bobs, "/s.txt").status, 200);
  EXPECT_FALSE(onDisk("shared"));
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("shared")).status, 404);
}

TEST_F(ContentRemoval, ContentOutlivesItsLastFileForTheGraceUnlessASweepTakesIt) {
  server.reset();
  startServer(data.path());  // the grace of ten minutes
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "one");
  upload(docs, "/a.txt", "two");
  upload(docs, "/b.txt", "again");
  ASSERT_EQ(remove(*http, docs, "/b.txt").status, 200);

  // Within the grace an old version is still there to download or diff
  // against, and a new file can take it up again.
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("one")).body, "one");
  EXPECT_EQ(
      http->post("/api/sync/delta/text", json{{"hash", sha256Hex("one")}, {"new_content", "x"}})
          .status,
      200);
  EXPECT_EQ(upload(docs, "/c.txt", "again")["version"], 1);
  ASSERT_TRUE(server->sweepContents(std::chrono::hours(1)));
  EXPECT_TRUE(onDisk("one"));

  ASSERT_TRUE(server->sweepContents({}));
  EXPECT_FALSE(onDisk("one"));
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("one")).status, 404);
  EXPECT_TRUE(onDisk("again"));
  EXPECT_TRUE(onDisk("two"));
}

TEST_F(ContentRemoval, ContentThatAWriteIsRecordingStaysWhenItsLastFileGoes) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "shared");
  upload(docs, "/b.txt", "kept");

  const std::string point = "inline-upload:placed";
  server->faults().stallAt(point, 60s);
  HttpResult answer;
  std::thread writer([&] {
    TestHttp client(server->url(), token);
    // The second item names a stale base: refused, so no record takes its
    // content.
    answer = inlineUpload(
        client,
        json::array(
            {{{"path", "/copy.txt"}, {"folder_id", docs}, {"content", base64Encode("shared")}},
             {{"path", "/b.txt"},
              {"folder_id", docs},
              {"base_hash", ""},
              {"content", base64Encode("refused")}}}));
  });
  const bool stalled = waitForStall(point);
  HttpResult removed = remove(*http, docs, "/a.txt");
  const bool keptWhileHeld = onDisk("shared");
  server->faults().stallAt(point, 0ms);
  writer.join();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(keptWhileHeld);

  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.json()["results"][0].contains("file")) << answer.body;
  EXPECT_EQ(answer.json()["results"][1]["error"], "the file changed on the server");
  EXPECT_TRUE(onDisk("shared"));
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("shared")).body, "shared");
  EXPECT_FALSE(onDisk("refused"));
}

TEST_F(ContentRemoval, BatchesStoredAtOnceKeepEveryContentARecordNames) {
  std::string docs = folder("docs");
  upload(docs, "/stale.txt", "current");
  // Each batch stores its own files and one content that every batch sends;
  // its refused item carries content that only it sends, or that another
  // batch stores.
  constexpr int kBatches = 4;
  std::vector<HttpResult> answers(kBatches);
  std::vector<std::thread> writers;
  for (int b = 0; b < kBatches; ++b) {
    writers.emplace_back([&, b] {
      TestHttp client(server->url(), token);
      json items = json::array();
      for (int i = 0; i < 10; ++i) {
        items.push_back({{"path", fmt::format("/b{}/f{}.txt", b, i)},
                         {"folder_id", docs},
                         {"content", base64Encode(fmt::format("batch {} file {}", b, i))}});
      }
      items.push_back({{"path", fmt::format("/b{}/common.txt", b)},
                       {"folder_id", docs},
                       {"content", base64Encode("common")}});
      items.push_back({{"path", "/stale.txt"},
                       {"folder_id", docs},
                       {"base_hash", ""},
                       {"content", base64Encode(b % 2 ? "batch 0 file 0" : "refused only")}});
      answers[b] = inlineUpload(client, items);
    });
  }
  for (std::thread& w : writers) w.join();

  for (const HttpResult& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json results = answer.json()["results"];
    ASSERT_EQ(results.size(), 12u) << answer.body;
    for (size_t i = 0; i < 11; ++i) EXPECT_TRUE(results[i].contains("file")) << answer.body;
    EXPECT_EQ(results[11]["error"], "the file changed on the server");
  }
  const json files = http->get("/api/folders/" + docs + "/tree").json()["files"];
  EXPECT_EQ(files.size(), 1u + kBatches * 11);
  for (const json& f : files) {
    EXPECT_EQ(sha256Hex(http->get("/api/sync/download/" + f["hash"].get<std::string>()).body),
              f["hash"])
        << f.dump();
  }
  EXPECT_TRUE(onDisk("common"));
  EXPECT_TRUE(onDisk("batch 0 file 0"));
  EXPECT_FALSE(onDisk("refused only"));
  EXPECT_TRUE(std::filesystem::is_empty(data / "tmp"));
}

TEST_F(ContentRemoval, UploadInitAsksForAContentWhoseLastFileWentMeanwhile) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "alpha");

  // The init finds the content; its last file goes before the init records
  // the new file from it, so the content must travel after all.
  const std::string point = "upload-init:found";
  server->faults().stallAt(point, 60s);
  HttpResult init;
  std::thread client([&] {
    TestHttp h(server->url(), token);
    init = h.post(
        "/api/sync/upload/init",
        json{{"path", "/b.txt"}, {"folder_id", docs}, {"hash", sha256Hex("alpha")}, {"size", 5}});
  });
  const bool stalled = waitForStall(point);
  HttpResult removed = remove(*http, docs, "/a.txt");
  server->faults().stallAt(point, 0ms);
  client.join();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(removed.status, 200);
  ASSERT_EQ(init.json()["status"], "pending") << init.body;
  EXPECT_EQ(http->uploadChunk(init.json()["upload_id"], "alpha").status, 200);
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("alpha")).body, "alpha");
}

TEST_F(ContentRemoval, StartRemovesContentFilesThatNoRecordNames) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "recorded");
  const std::string stray = blobPath("stray");
  std::filesystem::create_directories(std::filesystem::path(stray).parent_path());
  data.write(std::filesystem::relative(stray, data.path()).string(), "stray");

  server.reset();
  startServer(data.path());
  EXPECT_FALSE(onDisk("stray"));
  EXPECT_TRUE(onDisk("recorded"));
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("recorded")).body, "recorded");
}

TEST_F(ContentRemoval, StartRestoresARecordedContentWhoseRenamingWasLostAndOnlyAWholeOne) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "recorded content");
  upload(docs, "/b.txt", "second content");
  server.reset();
  // What a crash that lost the renamings into place leaves: the contents
  // under their temporary names, one of them cut short, and a content that
  // no record names.
  std::filesystem::rename(blobPath("recorded content"),
                          data / ("tmp/" + sha256Hex("recorded content") + "-lost01"));
  std::filesystem::remove(blobPath("second content"));
  data.write("tmp/" + sha256Hex("second content") + "-cut001", "second");
  data.write("tmp/" + sha256Hex("stray") + "-stray1", "stray");

  startServer(data.path());
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex("recorded content")).body,
            "recorded content");
  EXPECT_FALSE(onDisk("second content"));
  EXPECT_FALSE(onDisk("stray"));
  EXPECT_TRUE(std::filesystem::is_empty(data / "tmp"));
}

}  // namespace
}  // namespace quorvel::devserver::testing
