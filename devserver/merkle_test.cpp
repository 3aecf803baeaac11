// Folder hashes against values worked out by hand from the recipe: sorted
// "d:<name>:<hash>" and "f:<name>:<hash>" lines joined by line feeds.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

// Covers the line order, an ignored name, an empty folder and a nested folder in one tree, then a
// directory that exists only through a file's path.
TEST_F(ServerTest, MerkleHashesFollowTheRecipe) {
  std::string docs = folder("docs");
  std::string sub = folder("sub", docs);
  std::string empty = folder("empty", docs);
  upload(docs, "/a", "first\n");
  upload(docs, "/a.b", "second\n");
  upload(docs, "/.DS_Store", "ignored");
  upload(sub, "/b.txt", "beta\n");

  // One entry gives one line: line feeds stand between lines, so there is none at the end.
  const std::string subHash = sha256Hex("f:b.txt:" + sha256Hex("beta\n"));
  // d: lines first; "a.b" before "a" because '.' sorts below ':'; the
  // ignored name takes no part.
  const std::string docsHash = sha256Hex(
      "d:empty:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "d:sub:" +
      subHash +
      "\n"
      "f:a.b:" +
      sha256Hex("second\n") +
      "\n"
      "f:a:" +
      sha256Hex("first\n"));

  HttpResult r = http->get("/api/sync/merkle/" + docs);
  ASSERT_EQ(r.status, 200) << r.body;
  json tree = r.json();
  EXPECT_EQ(tree["folder_id"], docs);
  EXPECT_EQ(tree["path"], "/docs");
  EXPECT_EQ(tree["merkle_hash"], docsHash);
  // Children are ordered by name, not by creation: "empty" comes before "sub" although it was made
  // later.
  ASSERT_EQ(tree["children"].size(), 2u);
  EXPECT_EQ(tree["children"][0]["folder_id"], empty);
  EXPECT_EQ(tree["children"][0]["merkle_hash"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A folder without subfolders has no "children" key at all, rather than an empty array.
  EXPECT_FALSE(tree["children"][0].contains("children"));
  EXPECT_EQ(tree["children"][1]["path"], "/docs/sub");
  EXPECT_EQ(tree["children"][1]["merkle_hash"], subHash);

  // A file with a path inside the folder sits in a directory of that name.
  std::string other = folder("other");
  // No folder "x" is created, so x shows only as a "d:x:" line in its parent's hash.
  upload(other, "/x/y.txt", "y");
  const std::string xHash = sha256Hex("f:y.txt:" + sha256Hex("y"));
  EXPECT_EQ(http->get("/api/sync/merkle/" + other).json()["merkle_hash"],
            sha256Hex("d:x:" + xHash));
}

TEST_F(ServerTest, MerkleDiffListsFoldersWhoseHashChanged) {
  std::string docs = folder("docs");
  std::string sub = folder("sub", docs);
  upload(docs, "/a.txt", "alpha");
  upload(sub, "/b.txt", "beta");
  json tree = http->get("/api/sync/merkle/" + docs).json();
  // Pairs that start with a string make this an object, from folder ID to the hash the client last
  // saw.
  json hashes = {{docs, tree["merkle_hash"]}, {sub, tree["children"][0]["merkle_hash"]}};

  json same = http->post("/api/sync/merkle/" + docs + "/diff", json{{"hashes", hashes}}).json();
  EXPECT_TRUE(same["changed_folders"].empty());
  EXPECT_TRUE(same["files"].empty());

  // The new content changes sub's "f:" line and so its hash, which in turn changes the "d:sub:"
  // line in docs. Both folders must be reported, though nothing directly in docs was touched.
  upload(sub, "/b.txt", "beta 2");
  json diff = http->post("/api/sync/merkle/" + docs + "/diff", json{{"hashes", hashes}}).json();
  EXPECT_EQ(diff["changed_folders"], json({docs, sub}));
  // Both files are listed, including the unchanged a.txt, because its folder's hash differs.
  ASSERT_EQ(diff["files"].size(), 2u);

  // With no hashes sent, nothing can match, so both folders count as changed.
  json none = http->post("/api/sync/merkle/" + docs + "/diff", json::object()).json();
  EXPECT_EQ(none["changed_folders"].size(), 2u);
}

// Guards the kept hashes against going stale: a batch that writes to several folders must renew
// those of all of them and of the folders above them.
TEST_F(ServerTest, AnInlineBatchRenewsTheHashesOfEveryFolderItStoresIn) {
  std::string docs = folder("docs");
  std::string sub = folder("sub", docs);
  std::string other = folder("other");
  upload(sub, "/b.txt", "beta");
  upload(other, "/a.txt", "alpha");
  // Kept from these answers until something below the folders changes.
  ASSERT_EQ(http->get("/api/sync/merkle/" + docs).status, 200);
  // Without these two reads nothing would be kept yet, and the later answers would be computed
  // afresh whatever the batch did.
  ASSERT_EQ(http->get("/api/sync/merkle/" + other).status, 200);

  auto item = [](const std::string& folderId, const std::string& path, const std::string& content) {
    return json{{"path", path}, {"folder_id", folderId}, {"content", base64Encode(content)}};
  };
  // The items for sub are split by one for other, so the test also covers a folder that comes up
  // again after another one.
  HttpResult r = http->post("/api/sync/batch/inline-upload",
                            json{{"items",
                                  {item(sub, "/n.txt", "new"), item(other, "/m.txt", "more"),
                                   item(sub, "/o.txt", "old")}}});
  ASSERT_EQ(r.status, 200) << r.body;

  // The lines are in name order: b.txt from before the batch, then n.txt and o.txt from it.
  const std::string subHash =
      sha256Hex("f:b.txt:" + sha256Hex("beta") + "\nf:n.txt:" + sha256Hex("new") +
                "\nf:o.txt:" + sha256Hex("old"));
  json tree = http->get("/api/sync/merkle/" + docs).json();
  // No item names docs itself; its hash must be renewed because sub lies below it.
  EXPECT_EQ(tree["merkle_hash"], sha256Hex("d:sub:" + subHash));
  EXPECT_EQ(tree["children"][0]["merkle_hash"], subHash);
  EXPECT_EQ(http->get("/api/sync/merkle/" + other).json()["merkle_hash"],
            sha256Hex("f:a.txt:" + sha256Hex("alpha") + "\nf:m.txt:" + sha256Hex("more")));
}

}  // namespace
}  // namespace quorvel::devserver::testing
