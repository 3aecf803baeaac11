// `quorvel sync` and `quorvel sync --dry-run` through the real binary
// against the reference server: with and without a daemon, the plan's
// lines for one difference of each kind, and a held mass deletion.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/daemon_fixture.h"
#include "synccore/remote/folder_resolver.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

class SyncCommandTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    logIn();
  }

  std::string syncDir() const { return home_ / "Quorvel"; }

  void writeLocal(const std::string& path, const std::string& content) const {
    fs::create_directories(fs::path(syncDir() + path).parent_path());
    std::ofstream(syncDir() + path, std::ios::binary) << content;
  }

  // Every file below root with its content; by default all of HOME (the
  // sync directory, its state folder and the configuration).
  std::map<std::string, std::string> localFiles(std::string root = {}) const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.empty() ? home_.path() : root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      out[e.path().string()] = content.str();
    }
    return out;
  }

  // The server's files by sync path: hash and version.
  std::map<std::string, std::pair<std::string, int64_t>> serverState() const {
    auto api = NewAPIClient(server_->url(), token_);
    FolderResolver resolver(api);
    std::map<std::string, FolderTree> trees;
    EXPECT_TRUE(resolver.Load(&trees));
    std::map<std::string, std::pair<std::string, int64_t>> out;
    const auto walk = [&](const auto& self, const FolderTree& tree) -> void {
      for (const FileInfo& file : tree.Files) {
        const std::string path =
            resolver.IsRootFolder(tree.ID) ? file.Path : syncPathInFolder(tree.Path, file.Path);
        out[path] = {file.Hash, file.Version};
      }
      for (const FolderTree& child : tree.Children) self(self, child);
    };
    for (const auto& [id, tree] : trees) walk(walk, tree);
    return out;
  }

  // Replaces or deletes a file of the root folder on the server, as another
  // device would.
  void editOnServer(const std::string& path, const std::string& content) const {
    auto api = NewAPIClient(server_->url(), token_);
    FolderResolver resolver(api);
    ASSERT_TRUE(resolver.Load());
    const std::string folder = resolver.Resolve(path).value();
    const auto [hash, version] = serverState().at(path);
    ASSERT_TRUE(
        api->BatchInlineUpload({makeInlineUploadItem(path, folder, content, version, hash)}));
  }
  void deleteOnServer(const std::string& path) const {
    auto api = NewAPIClient(server_->url(), token_);
    FolderResolver resolver(api);
    ASSERT_TRUE(resolver.Load());
    ASSERT_TRUE(api->DeleteFile(path, resolver.Resolve(path).value()));
  }

  static constexpr const char* kNothingToDo = "Summary: nothing to do (nothing changed)\n";
};

TEST_F(SyncCommandTest, WithoutDaemonSyncsOnceAndFindsNothingAfter) {
  writeLocal("/a.txt", "alpha");
  writeLocal("/docs/b.txt", "beta");
  const testutil::ProcessResult synced = run({"sync"});
  ASSERT_EQ(synced.exitCode, 0) << synced.err;
  EXPECT_EQ(synced.out, "Sync complete\n");
  const auto server = serverState();
  EXPECT_TRUE(server.contains("/a.txt"));
  EXPECT_TRUE(server.contains("/docs/b.txt"));

  const testutil::ProcessResult again = run({"sync", "--dry-run"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, kNothingToDo);
  EXPECT_EQ(run({"sync"}).exitCode, 0);
  EXPECT_EQ(serverState(), server);
}

TEST_F(SyncCommandTest, DryRunTellsEachKindOnceAndChangesNothing) {
  writeLocal("/.quorvelignore", "*.tmp\n");
  for (const char* name : {"/keep.txt", "/gone-here.txt", "/gone-there.txt", "/both.txt"}) {
    writeLocal(name, std::string("synced ") + name);
  }
  writeLocal("/old.txt", "content that moves");
  ASSERT_EQ(run({"sync"}).exitCode, 0);

  writeLocal("/new-here.txt", "new here");
  writeLocal("/junk.tmp", "ignored");
  fs::remove(syncDir() + "/gone-here.txt");
  writeLocal("/both.txt", "edited here");
  fs::rename(syncDir() + "/old.txt", syncDir() + "/renamed.txt");
  putOnServer({{"/new-there.txt", "new there"}});
  deleteOnServer("/gone-there.txt");
  editOnServer("/both.txt", "edited there");

  const auto filesBefore = localFiles();
  const auto serverBefore = serverState();
  const testutil::ProcessResult dry = run({"sync", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "conflict             /both.txt\n"
            "delete on the server /gone-here.txt\n"
            "delete here          /gone-there.txt\n"
            "upload               /new-here.txt\n"
            "download             /new-there.txt\n"
            "move                 /old.txt -> /renamed.txt\n"
            "Summary: 1 upload, 1 download, 1 deletion here, 1 deletion on the server, 1 "
            "conflict, 1 move (nothing changed)\n");
  EXPECT_EQ(localFiles(), filesBefore);
  EXPECT_EQ(serverState(), serverBefore);

  // The plan is what the sync then does: afterwards nothing is left.
  ASSERT_EQ(run({"sync"}).exitCode, 0);
  EXPECT_EQ(run({"sync", "--dry-run"}).out, kNothingToDo);
  const auto server = serverState();
  EXPECT_TRUE(server.contains("/renamed.txt"));
  EXPECT_FALSE(server.contains("/old.txt"));
  EXPECT_FALSE(server.contains("/gone-here.txt"));
  EXPECT_FALSE(server.contains("/junk.tmp"));
  EXPECT_FALSE(fs::exists(syncDir() + "/gone-there.txt"));
  EXPECT_TRUE(fs::exists(syncDir() + "/new-there.txt"));
}

TEST_F(SyncCommandTest, HeldMassDeletionIsALineOfItsOwnAndFailsTheSync) {
  for (int i = 0; i < 60; ++i) writeLocal(fmt::format("/f{:02}.txt", i), fmt::format("file {}", i));
  ASSERT_EQ(run({"sync"}).exitCode, 0);
  for (int i = 0; i < 60; ++i) fs::remove(syncDir() + fmt::format("/f{:02}.txt", i));
  writeLocal("/new.txt", "still uploaded");

  const testutil::ProcessResult dry = run({"sync", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("held deletion        /f00.txt\n")) << dry.out;
  EXPECT_NE(dry.out.find("upload               /new.txt\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Summary: 1 upload, 60 held deletions (nothing changed)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(
      dry.out.find(
          "\nNote: mass deletion held back: 60 of 60 synced files gone here; nothing deleted\n"),
      std::string::npos)
      << dry.out;

  const std::string held =
      "Error: mass deletion held back: 60 of 60 synced files gone here; nothing deleted\n";
  const testutil::ProcessResult synced = run({"sync"});
  EXPECT_EQ(synced.exitCode, 1);
  EXPECT_EQ(synced.err, held);
  const auto server = serverState();
  EXPECT_EQ(server.size(), 61u);
  EXPECT_TRUE(server.contains("/new.txt"));

  // The daemon's cycle holds them back as well (/new.txt is synced now), and
  // its sync fails alike.
  auto daemon = startDaemon();
  const testutil::ProcessResult throughDaemon = run({"sync"});
  EXPECT_EQ(throughDaemon.exitCode, 1);
  EXPECT_EQ(throughDaemon.err,
            "Error: mass deletion held back: 60 of 61 synced files gone here; nothing deleted\n");
  EXPECT_EQ(serverState(), server);
  stopDaemon(*daemon);
}

TEST_F(SyncCommandTest, WithDaemonReturnsAfterTheDaemonsCycle) {
  auto daemon = startDaemon();
  writeLocal("/through-daemon.txt", "by the daemon");
  const testutil::ProcessResult synced = run({"sync"});
  ASSERT_EQ(synced.exitCode, 0) << synced.err;
  EXPECT_TRUE(synced.out.starts_with("Sync complete (by the daemon, PID ")) << synced.out;
  EXPECT_TRUE(serverState().contains("/through-daemon.txt"));
  // The daemon's plan finds nothing left.
  EXPECT_EQ(run({"sync", "--dry-run"}).out, kNothingToDo);
  stopDaemon(*daemon);
}

// A paused daemon transfers nothing: its plan shows what waits, and the
// sync it is asked for waits for the resume.
TEST_F(SyncCommandTest, WithPausedDaemonDryRunShowsWhatWaitsAndSyncRefuses) {
  auto daemon = startDaemon();
  ASSERT_EQ(run({"pause"}).exitCode, 0);
  writeLocal("/while-paused.txt", "waits");
  putOnServer({{"/from-elsewhere.txt", "waits too"}});
  // The daemon writes its log meanwhile; the sync directory stays.
  const auto filesBefore = localFiles(syncDir());
  const testutil::ProcessResult dry = run({"sync", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "download             /from-elsewhere.txt\n"
            "upload               /while-paused.txt\n"
            "Summary: 1 upload, 1 download (nothing changed)\n");
  EXPECT_EQ(localFiles(syncDir()), filesBefore);
  EXPECT_FALSE(serverState().contains("/while-paused.txt"));

  const testutil::ProcessResult paused = run({"sync"});
  EXPECT_EQ(paused.exitCode, 1);
  EXPECT_EQ(paused.err, "Error: sync is paused; run 'quorvel resume' first\n");
  ASSERT_EQ(run({"resume"}).exitCode, 0);
  EXPECT_EQ(run({"sync"}).exitCode, 0);
  EXPECT_TRUE(serverState().contains("/while-paused.txt"));
  EXPECT_TRUE(fs::exists(syncDir() + "/from-elsewhere.txt"));
  stopDaemon(*daemon);
}

// A daemon that stops while `sync` waits for its cycle answers at once, and
// its shutdown is not held up by the waiting request.
TEST_F(SyncCommandTest, DaemonStoppingWhileASyncWaitsEndsIt) {
  serveEndlessFirstSync();
  testutil::Process daemon({QUORVEL_BIN, "start", "-f"}, options());
  ASSERT_TRUE(waitUntil([&] {
    const Json t = statusJson()["transfer"];
    return t.is_object() && t["files_done"] == 3;
  })) << daemon.err();
  testutil::Process sync({QUORVEL_BIN, "sync"}, options());
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
  EXPECT_EQ(sync.wait(20s), 1);
  EXPECT_TRUE(sync.err().starts_with("Error: ")) << sync.err();
}

// Ctrl+C during a one-shot sync ends it with what was done recorded: the
// files already fetched are synced, and only the rest is left to do.
TEST_F(SyncCommandTest, InterruptedWithoutDaemonKeepsWhatItDid) {
  serveEndlessFirstSync();
  testutil::Process sync({QUORVEL_BIN, "sync"}, options());
  ASSERT_TRUE(waitUntil([&] {
    return fs::exists(syncDir() + "/s1.txt") && fs::exists(syncDir() + "/s2.txt");
  })) << sync.err();
  sync.signal(SIGINT);
  EXPECT_EQ(sync.wait(20s), 1);
  EXPECT_TRUE(sync.err().starts_with("Error: ")) << sync.err();
  server_->faults().clear();
  const testutil::ProcessResult dry = run({"sync", "--dry-run"});
  EXPECT_EQ(dry.out.find("/s1.txt"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("/s2.txt"), std::string::npos) << dry.out;
  EXPECT_EQ(run({"sync"}).exitCode, 0);
  EXPECT_EQ(run({"sync", "--dry-run"}).out, kNothingToDo);
}

TEST_F(SyncCommandTest, RefusesAnUnknownOption) {
  const testutil::ProcessResult r = run({"sync", "--dryrun"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown option \"--dryrun\"")) << r.err;
  EXPECT_FALSE(fs::exists(syncDir() + "/.quorvel"));
}

}  // namespace
}  // namespace quorvel::cli
