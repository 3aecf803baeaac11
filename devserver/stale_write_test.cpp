// Writes and deletes that name the version they replace ("base_hash"): each
// way of writing, against a file that is still at the base, has moved on,
// is absent, or already holds the content being written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/crypto.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

enum class Op { Init, ChunkAfterOtherWriter, Inline, Delta, Delete };
enum class Before {
  NoBase,       // the request names no base (older clients)
  Matching,     // the file is still at the base
  Stale,        // another writer stored "two" after the base "one"
  Absent,       // no file at the path
  SameContent,  // another writer already stored exactly "mine"
};

const char* opName(Op op) {
  switch (op) {
    case Op::Init:
      return "init";
    case Op::ChunkAfterOtherWriter:
      return "chunk";
    case Op::Inline:
      return "inline";
    case Op::Delta:
      return "delta";
    case Op::Delete:
      return "delete";
  }
  return "?";
}

class StaleWriteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    folderId = folder("d");
  }

  // The file's record as the folder listing shows it; null when absent.
  json current() {
    json tree = http->get("/api/folders/" + folderId + "/tree").json();
    for (const json& f : tree["files"]) {
      if (f["path"] == "/f.txt") return f;
    }
    return nullptr;
  }

  void otherWriter(const std::string& content) { upload(folderId, "/f.txt", content); }

  // Runs op on "/f.txt" with content kMine (or deleting it), naming base
  // when given; otherWriterBefore runs where another writer would come in.
  HttpResult run(Op op, const std::optional<std::string>& base,
                 const std::function<void()>& otherWriterBefore) {
    json body = {{"path", "/f.txt"}, {"folder_id", folderId}};
    if (base) body["base_hash"] = *base;
    switch (op) {
      case Op::Init:
        otherWriterBefore();
        body["hash"] = sha256Hex(kMine);
        body["size"] = kMine.size();
        return finishUpload(http->post("/api/sync/upload/init", body));
      case Op::ChunkAfterOtherWriter: {
        body["hash"] = sha256Hex(kMine);
        body["size"] = kMine.size();
        HttpResult init = http->post("/api/sync/upload/init", body);
        EXPECT_EQ(init.json().value("status", ""), "pending") << init.body;
        otherWriterBefore();
        return http->uploadChunk(init.json().value("upload_id", ""), kMine);
      }
      case Op::Inline: {
        otherWriterBefore();
        body["content"] = base64Encode(kMine);
        return http->post("/api/sync/batch/inline-upload", json{{"items", {body}}});
      }
      case Op::Delta: {
        otherWriterBefore();
        json ops = http->post("/api/sync/delta/text",
                              json{{"hash", sha256Hex(kOne)}, {"new_content", kMine}})
                       .json()["ops"];
        body["hash"] = sha256Hex(kOne);
        body["ops"] = ops;
        return http->post("/api/sync/delta/text/apply", body);
      }
      case Op::Delete:
        otherWriterBefore();
        return http->post("/api/sync/delete", body);
    }
    return {};
  }

  HttpResult finishUpload(HttpResult init) {
    if (init.status != 200 || init.json().value("status", "") != "pending") return init;
    return http->uploadChunk(init.json().value("upload_id", ""), kMine);
  }

  std::string folderId;
  // Contents of the case; a user's contents are known to the server for
  // good, so each case has its own.
  std::string kOne = "one\nline two\n";
  std::string kTwo = "two\nline two\n";
  std::string kMine = "mine\nline two\n";
};

TEST_F(StaleWriteTest, EachWayOfWritingChecksItsBase) {
  struct Case {
    Op op;
    Before before;
    int status;
    const std::string* after;  // content afterwards, null: no file
    int64_t version;           // version afterwards (when a file)
  };
  const std::vector<Case> cases = {
      {Op::Init, Before::NoBase, 200, &kMine, 2},
      {Op::Init, Before::Matching, 200, &kMine, 2},
      {Op::Init, Before::Stale, 412, &kTwo, 2},
      {Op::Init, Before::Absent, 200, &kMine, 1},
      {Op::Init, Before::SameContent, 200, &kMine, 2},
      {Op::ChunkAfterOtherWriter, Before::NoBase, 200, &kMine, 3},
      {Op::ChunkAfterOtherWriter, Before::Matching, 200, &kMine, 2},
      {Op::ChunkAfterOtherWriter, Before::Stale, 412, &kTwo, 2},
      {Op::ChunkAfterOtherWriter, Before::Absent, 200, &kMine, 1},
      {Op::ChunkAfterOtherWriter, Before::SameContent, 200, &kMine, 2},
      {Op::Inline, Before::NoBase, 200, &kMine, 2},
      {Op::Inline, Before::Matching, 200, &kMine, 2},
      {Op::Inline, Before::Stale, 200, &kTwo, 2},  // the item carries the refusal
      {Op::Inline, Before::Absent, 200, &kMine, 1},
      {Op::Inline, Before::SameContent, 200, &kMine, 2},
      {Op::Delta, Before::Matching, 200, &kMine, 2},
      {Op::Delta, Before::Stale, 412, &kTwo, 2},
      {Op::Delta, Before::Absent, 412, nullptr, 0},
      {Op::Delta, Before::SameContent, 200, &kMine, 2},
      {Op::Delete, Before::NoBase, 200, nullptr, 0},
      {Op::Delete, Before::Matching, 200, nullptr, 0},
      {Op::Delete, Before::Stale, 412, &kTwo, 2},
      {Op::Delete, Before::Absent, 200, nullptr, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << " " << opName(c.op));
    // Each case on a fresh path and with fresh contents.
    folderId = folder("d" + std::to_string(i));
    const std::string tag = "case " + std::to_string(i) + "\n";
    kOne = "one\n" + tag;
    kTwo = "two\n" + tag;
    kMine = "mine\n" + tag;
    // The delta's base must be content of the user's even where the file
    // itself is absent.
    upload(folderId, "/base.txt", kOne);
    std::optional<std::string> base = sha256Hex(kOne);
    std::function<void()> between = [] {};
    switch (c.before) {
      case Before::NoBase:
        base.reset();
        upload(folderId, "/f.txt", kOne);
        if (c.op == Op::ChunkAfterOtherWriter) between = [&] { otherWriter(kTwo); };
        break;
      case Before::Matching:
        upload(folderId, "/f.txt", kOne);
        break;
      case Before::Stale:
        upload(folderId, "/f.txt", kOne);
        between = [&] { otherWriter(kTwo); };
        break;
      case Before::Absent:
        if (c.op != Op::Delta) base = "";
        break;
      case Before::SameContent:
        upload(folderId, "/f.txt", kOne);
        between = [&] { otherWriter(kMine); };
        break;
    }

    HttpResult r = run(c.op, base, between);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status == 412) {
      json answer = r.json();
      EXPECT_EQ(answer["error"], "the file changed on the server");
      if (c.after) {
        EXPECT_EQ(answer["file"]["hash"], sha256Hex(*c.after));
      } else {
        EXPECT_TRUE(answer["file"].is_null()) << r.body;
      }
    }
    if (c.op == Op::Inline) {
      const json item = r.json()["results"][0];
      EXPECT_EQ(item.contains("error"), c.before == Before::Stale) << r.body;
      if (c.before == Before::Stale) {
        EXPECT_EQ(item["error"], "the file changed on the server");
      }
    }
    if (c.op == Op::Delete && c.status == 200) {
      EXPECT_EQ(r.json()["deleted"], c.before != Before::Absent) << r.body;
    }

    json now = current();
    if (!c.after) {
      EXPECT_TRUE(now.is_null()) << now;
      continue;
    }
    ASSERT_FALSE(now.is_null());
    EXPECT_EQ(now["hash"], sha256Hex(*c.after));
    EXPECT_EQ(now["version"], c.version);
  }
}

TEST_F(StaleWriteTest, ARefusedInlineItemLeavesTheOthersStored) {
  upload(folderId, "/f.txt", kOne);
  upload(folderId, "/f.txt", kTwo);
  json stale = {{"path", "/f.txt"},
                {"folder_id", folderId},
                {"content", base64Encode(kMine)},
                {"base_hash", sha256Hex(kOne)}};
  json fresh = {{"path", "/new.txt"},
                {"folder_id", folderId},
                {"content", base64Encode(kMine)},
                {"base_hash", ""}};
  HttpResult r = http->post("/api/sync/batch/inline-upload", json{{"items", {stale, fresh}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json results = r.json()["results"];
  EXPECT_EQ(results[0]["error"], "the file changed on the server");
  EXPECT_FALSE(results[0].contains("file"));
  EXPECT_EQ(results[1]["file"]["hash"], sha256Hex(kMine));
  EXPECT_EQ(current()["hash"], sha256Hex(kTwo));
}

TEST_F(StaleWriteTest, ARefusedChunkUploadIsNotUsedUp) {
  upload(folderId, "/f.txt", kOne);
  HttpResult init = http->post("/api/sync/upload/init", json{{"path", "/f.txt"},
                                                             {"folder_id", folderId},
                                                             {"hash", sha256Hex(kMine)},
                                                             {"size", kMine.size()},
                                                             {"base_hash", sha256Hex(kOne)}});
  const std::string id = init.json().value("upload_id", "");
  otherWriter(kTwo);
  EXPECT_EQ(http->uploadChunk(id, kMine).status, 412);
  // Refused, not used: the answer stays the same instead of "already used".
  EXPECT_EQ(http->uploadChunk(id, kMine).status, 412);
  EXPECT_EQ(current()["hash"], sha256Hex(kTwo));
}

}  // namespace
}  // namespace quorvel::devserver::testing
