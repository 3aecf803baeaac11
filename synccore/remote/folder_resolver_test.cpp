/*
 * Runs FolderResolver against a development server started afresh for each test. The tests prepare
 * folders through a plain API client, let the resolver load and resolve, and compare its answers
 * with captured log lines or a new listing from the server. Injected delays and failures bring out
 * the races and error texts.
 */
#include "synccore/remote/folder_resolver.h"

#include <thread>

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "synccore/log/logger.h"

namespace quorvel {
namespace {

class FolderResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::Server::Start({}).value();
    api_ = NewAPIClient(server_->url(), server_->issueToken("r@example.com").value());
  }

  Folder create(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    return api_->CreateFolder(name, parent).value();
  }

  // Every folder of the account, by path, from a fresh listing.
  std::map<std::string, int> folderPaths() {
    std::map<std::string, int> paths;
    // A std::function because the lambda has to call itself by name.
    std::function<void(const FolderTree&)> walk = [&](const FolderTree& t) {
      // Counts instead of just noting the path, so a folder created twice shows up as 2.
      ++paths[t.Path];
      for (const auto& c : t.Children) walk(c);
    };
    const std::vector<Folder> top = api_->ListFolders("").value();
    for (const Folder& f : top) walk(api_->GetFolderTree(f.ID).value());
    return paths;
  }

  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<APIClient> api_;
};

TEST_F(FolderResolverTest, LoadCreatesMissingRootLast) {
  Folder docs = create("docs");
  create("sub", docs.ID);
  log::Capture logs;
  FolderResolver resolver(api_);
  auto ids = resolver.Load();
  ASSERT_TRUE(ids) << ids.error().message();
  // Only top-level folders are returned: docs and the new root, not sub.
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0], docs.ID);
  EXPECT_TRUE(resolver.IsRootFolder((*ids)[1]));
  EXPECT_TRUE(logs.contains("Created root folder: __root__ (" + (*ids)[1] + ")"));
  // The subtree is known: resolving inside it creates nothing.
  EXPECT_TRUE(resolver.Resolve("/docs/sub/a.txt"));
  // The three are docs, its child sub and the root folder.
  EXPECT_EQ(folderPaths().size(), 3u);

  // A second load finds the root instead of making another.
  FolderResolver again(api_);
  EXPECT_EQ(again.Load()->size(), 2u);
  EXPECT_EQ(folderPaths().size(), 3u);
}

TEST_F(FolderResolverTest, ResolveCreatesMissingFoldersAlongThePath) {
  Folder docs = create("docs");
  FolderResolver resolver(api_);
  ASSERT_TRUE(resolver.Load());

  log::Capture logs;
  auto root = resolver.Resolve("/a.txt");
  ASSERT_TRUE(root);
  EXPECT_TRUE(resolver.IsRootFolder(*root));

  auto sub = resolver.Resolve("/docs/sub/a.txt");
  ASSERT_TRUE(sub) << sub.error().message();
  auto subFolder = resolver.GetFolderByID(*sub);
  ASSERT_TRUE(subFolder);
  EXPECT_EQ(subFolder->Path, "/docs/sub");
  EXPECT_EQ(subFolder->ParentID, docs.ID);

  auto deep = resolver.Resolve("/new/deep/a.txt");
  ASSERT_TRUE(deep);
  // The " (" at the end of the pattern keeps the line for "/new/deep" from being counted as one
  // for "/new".
  EXPECT_EQ(logs.count("Created folder: /new ("), 1);
  EXPECT_EQ(logs.count("Created folder: /new/deep ("), 1);
  auto newFolder = resolver.GetFolderByID(resolver.GetFolderByID(*deep)->ParentID.value());
  ASSERT_TRUE(newFolder);
  EXPECT_EQ(newFolder->Path, "/new");
  EXPECT_FALSE(newFolder->ParentID);  // top-level, not a child of the root
}

TEST_F(FolderResolverTest, RacingThreadsCreateAFolderOnce) {
  FolderResolver resolver(api_);
  ASSERT_TRUE(resolver.Load());
  // Set after Load so that only the creations are slowed. The delay keeps the first create request
  // open while the other threads arrive at the same path.
  server_->faults().delay("/api/folders", std::chrono::milliseconds(50));
  std::vector<std::thread> threads;
  std::vector<std::string> ids(6);
  for (int i = 0; i < 6; ++i) {
    // Each thread writes its own element of a vector that already has its full size, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back(
        [&, i] { ids[i] = resolver.Resolve("/race/x/f" + std::to_string(i)).value(); });
  }
  for (auto& t : threads) t.join();
  server_->faults().clear();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto paths = folderPaths();
  EXPECT_EQ(paths["/race"], 1);
  EXPECT_EQ(paths["/race/x"], 1);
}

TEST_F(FolderResolverTest, LoadAndCreateErrors) {
  server_->faults().failNext("/api/folders", 1, 500, "down");
  FolderResolver resolver(api_);
  auto r = resolver.Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "list folders: API error (500): down");

  // The injected failure was good for one request, so the same resolver can now load. That also
  // creates the root folder, which leaves the creation of "/x" to meet the next failure.
  ASSERT_TRUE(resolver.Load());
  server_->faults().failNext("/api/folders", 1, 403, "no");
  auto c = resolver.Resolve("/x/y.txt");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "create folder /x: API error (403): no");
}

TEST_F(FolderResolverTest, StripFolderPrefix) {
  Folder docs = create("docs");
  FolderResolver resolver(api_);
  auto ids = resolver.Load().value();
  // The account had no root folder, so Load created it and put it last.
  const std::string root = ids.back();
  struct Case {
    std::string path, folder, want;
  };
  // Covers a match, the root folder, an unknown ID, a name that merely begins like the folder's,
  // and the folder's path itself with nothing after it.
  const Case cases[] = {
      {"/docs/a.txt", docs.ID, "/a.txt"},
      {"/docs/a.txt", root, "/docs/a.txt"},
      {"/docs/a.txt", "unknown", "/docs/a.txt"},
      {"/docsx/a.txt", docs.ID, "/docsx/a.txt"},
      {"/docs", docs.ID, "/docs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolver.StripFolderPrefix(c.path, c.folder), c.want) << c.path;
}

}  // namespace
}  // namespace quorvel
