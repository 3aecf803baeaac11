// Listings of one folder among many: the folder tree, the Merkle tree and the
// Merkle diff hold exactly the folder's subtree; Merkle hashes kept between
// requests follow every kind of change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/crypto.h"
#include "devserver/test_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

// Adds the full path of each folder and file below the node to the two sets. A file's path starts
// with "/" and is relative to its folder, so "/a" and "/one.txt" give "/a/one.txt". An absent
// "files" or "children" counts as empty.
void collectTree(const json& node, std::set<std::string>& folders, std::set<std::string>& files) {
  folders.insert(node["path"].get<std::string>());
  for (const json& f : node.value("files", json::array())) {
    files.insert(node["path"].get<std::string>() + f["path"].get<std::string>());
  }
  for (const json& c : node.value("children", json::array())) collectTree(c, folders, files);
}

// Merkle answers leave out "children" for a folder without any, hence the empty default that ends
// the recursion.
void collectMerkle(const json& node, std::set<std::string>& ids) {
  ids.insert(node["folder_id"].get<std::string>());
  for (const json& c : node.value("children", json::array())) collectMerkle(c, ids);
}

TEST_F(ServerTest, ListingsOfAFolderHoldOnlyItsSubtree) {
  // Paths that share a beginning with "/a" sort around its subtree: "-" and
  // "." sort below "/", "0" just above it.
  std::map<std::string, std::string> ids;  // path -> ID
  // Parents come first, because each child needs its parent's ID.
  ids["/a"] = folder("a");
  ids["/a/sub"] = folder("sub", ids["/a"]);
  ids["/a/sub/deep"] = folder("deep", ids["/a/sub"]);
  ids["/a/z"] = folder("z", ids["/a"]);
  for (const char* name : {"a-b", "a.b", "a0", "ab", "b"})
    ids[std::string("/") + name] = folder(name);
  // A second folder named "sub", outside "/a", shows up a listing that matches by name instead of
  // by place.
  ids["/a-b/sub"] = folder("sub", ids["/a-b"]);
  for (const auto& [path, id] : ids) {
    upload(id, "/one.txt", path + " one");
    // "/two" is only part of a file's path, not a folder, so the tree must not report it as one.
    upload(id, "/two/three.txt", path + " three");
  }

  for (const auto& [root, rootId] : ids) {
    std::set<std::string> wantFolders, wantFiles, wantIds;
    for (const auto& [path, id] : ids) {
      // The added "/" ends the match at a whole name: for "/a", "/a/sub" stays, while "/ab" and
      // "/a-b/sub" are passed over.
      if (path != root && !path.starts_with(root + "/")) continue;
      wantFolders.insert(path);
      wantIds.insert(id);
      wantFiles.insert({path + "/one.txt", path + "/two/three.txt"});
    }
    std::set<std::string> folders, files, merkleIds, diffIds, diffFiles;
    collectTree(http->get("/api/folders/" + rootId + "/tree").json(), folders, files);
    EXPECT_EQ(folders, wantFolders) << root;
    EXPECT_EQ(files, wantFiles) << root;

    collectMerkle(http->get("/api/sync/merkle/" + rootId).json(), merkleIds);
    EXPECT_EQ(merkleIds, wantIds) << root;

    // With no known hashes each folder counts as changed, so the diff has to name the whole
    // subtree.
    json diff =
        http->post("/api/sync/merkle/" + rootId + "/diff", json{{"hashes", json::object()}}).json();
    for (const json& id : diff["changed_folders"]) diffIds.insert(id.get<std::string>());
    EXPECT_EQ(diffIds, wantIds) << root;
    for (const json& f : diff["files"]) {
      // Diff entries name their folder by ID. An ID that is not in the map leaves this empty, and
      // the bare "/one.txt" then fails the comparison.
      std::string folderPath;
      for (const auto& [path, id] : ids) {
        if (id == f["folder_id"]) folderPath = path;
      }
      diffFiles.insert(folderPath + f["path"].get<std::string>());
    }
    EXPECT_EQ(diffFiles, wantFiles) << root;
  }
}

TEST_F(ServerTest, KeptMerkleHashesFollowEveryChange) {
  testutil::TempDir data;
  // Replaces the server from SetUp with one on a directory that outlives restarts.
  startServer(data.path());
  std::string a = folder("a");
  std::string sub = folder("sub", a);
  std::string deep = folder("deep", sub);
  std::string other = folder("other");
  upload(deep, "/d.txt", "deep");
  upload(other, "/o.txt", "other");
  // The checks below use positions: 0 is the folder above the changes, 3 the one beside them.
  const std::vector<std::string> all = {a, sub, deep, other};
  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& id : all) out.push_back(http->get("/api/sync/merkle/" + id).body);
    return out;
  };

  // Each change is made with every folder's hashes kept from just before;
  // the answers after it must be those of a server that computes them anew.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"new file deep down", [&] { upload(deep, "/e.txt", "e"); }},
      {"file of a whose path leads into sub", [&] { upload(a, "/sub/x.txt", "x"); }},
      {"new version through an inline upload",
       [&] {
         http->post(
             "/api/sync/batch/inline-upload",
             json{{"items", {{{"path", "/d.txt"}, {"folder_id", deep}, {"content", "bmV3"}}}}});
       }},
      {"content recorded from the store", [&] { upload(sub, "/copy.txt", "other"); }},
      {"deletion",
       [&] {
         // Needs the "/e.txt" of the first change; the changes build on each other, so their order
         // matters.
         http->post("/api/sync/delete", json{{"folder_id", deep}, {"path", "/e.txt"}});
       }},
      {"new empty folder", [&] { folder("empty", deep); }},
  };
  for (const auto& [what, change] : changes) {
    const std::vector<std::string> before = answers();
    change();
    const std::vector<std::string> after = answers();
    EXPECT_NE(after[0], before[0]) << what;
    EXPECT_EQ(after[3], before[3]) << what;
    // The old server must be gone before the next opens the same directory; startServer alone
    // would replace it only after the new one had started.
    server.reset();
    startServer(data.path());
    EXPECT_EQ(after, answers()) << what;
  }
  // The fixture's server would otherwise outlive the local directory it works on.
  server.reset();
}

}  // namespace
}  // namespace quorvel::devserver::testing
