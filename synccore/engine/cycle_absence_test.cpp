// Absence is not deletion: what a sync cycle could not see (a listing that
// failed, a directory or file it could not read) or could not write (a
// download that failed) is never carried to the other side as a deletion.
// Each case breaks something after a first sync, runs the cycle twice, checks
// that no file went on either side, repairs, and checks that one more cycle
// converges.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "synccore/engine/engine.h"
#include "synccore/local/diff.h"
#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"
#include "testutil/permissions.h"

namespace quorvel {
namespace {

constexpr const char* kBoom = R"({"error":"boom"})";
const std::string kBig(100 * 1024, 'B');  // beyond the batch limit: transferred singly

class AbsenceTest;

struct AbsenceCase {
  const char* name;
  // Changes made on the server after the first sync, as another device would.
  std::function<void(AbsenceTest&)> serverChanges;
  // Runs right before the next cycle, with its engine built.
  std::function<void(AbsenceTest&)> breakIt;
  std::function<void(AbsenceTest&)> repair;
  bool firstCycleFails = false;
  // The cycles run without root's power to read anything.
  bool needsPermissions = false;
};

class AbsenceTest : public CycleFixture, public ::testing::WithParamInterface<AbsenceCase> {
 public:
  using EngineFixture::putRemote;
  void chmodLocal(const std::string& syncPath, mode_t mode) {
    ASSERT_EQ(::chmod(localPath(syncPath).c_str(), mode), 0) << syncPath;
  }
  void mkdirLocal(const std::string& syncPath) {
    std::filesystem::create_directories(localPath(syncPath));
  }
  void removeLocal(const std::string& syncPath) {
    std::filesystem::remove_all(localPath(syncPath));
  }
  void failListingOf(const std::string& folderPath) {
    const std::string id = folderID(folderPath);
    server_->faults().failNext("/api/sync/merkle/" + id, 1, 500, kBoom);
    server_->faults().failNext("/api/folders/" + id + "/tree", 1, 503, kBoom);
  }
  devserver::Faults& faults() { return server_->faults(); }

 protected:
  std::map<std::string, std::string> remoteHashes() {
    std::map<std::string, std::string> out;
    for (const auto& [path, f] : remoteFiles()) out[path] = f.Hash;
    return out;
  }

  Result<> runCycle(EngineRig& engine) {
    if (!GetParam().needsPermissions) return engine.initialSync();
    return testutil::withoutReadOverride([&]() -> Result<> { return engine.initialSync(); });
  }

  // Every file the server held stays there with its content, and every file
  // the sync directory held is still there.
  void expectNothingDeleted(const std::map<std::string, std::string>& remote,
                            const LocalFileHashes& local) {
    const auto now = remoteHashes();
    for (const auto& [path, hash] : remote) {
      EXPECT_TRUE(now.contains(path) && now.at(path) == hash) << "server lost " << path;
    }
    for (const auto& [path, hash] : local) {
      EXPECT_TRUE(std::filesystem::exists(localPath(path))) << "sync directory lost " << path;
    }
  }
};

TEST_P(AbsenceTest, NothingIsDeletedAndARepairedTreeConverges) {
  const AbsenceCase& c = GetParam();
  if (c.needsPermissions && !testutil::permissionsApply()) {
    GTEST_SKIP() << "file modes cannot be made to deny reads here (root without capset?)";
  }
  writeLocal("/top.txt", "top");
  writeLocal("/docs/a.txt", "a");
  writeLocal("/docs/sub/b.txt", "b");
  writeLocal("/locked/c.txt", "c");
  writeLocal("/big.bin", kBig);
  ASSERT_TRUE(syncOnce());
  const LocalFileHashes localBefore = scanLocalFiles(syncDir_.path());
  ASSERT_EQ(localBefore.size(), 5u);

  if (c.serverChanges) c.serverChanges(*this);
  const auto remoteBefore = remoteHashes();
  auto engine = newEngine();
  c.breakIt(*this);

  auto first = runCycle(*engine);
  EXPECT_EQ(first.has_value(), !c.firstCycleFails) << (first ? "" : first.error().message());
  expectNothingDeleted(remoteBefore, localBefore);
  // What was recorded after the first cycle must not turn the second into a
  // deletion either.
  // Whatever the second cycle's outcome, it deletes nothing.
  [[maybe_unused]] const auto second = runCycle(*newEngine());
  expectNothingDeleted(remoteBefore, localBefore);

  if (c.repair) c.repair(*this);
  ASSERT_TRUE(syncOnce());
  expectNothingDeleted(remoteBefore, localBefore);
  EXPECT_EQ(remoteHashes(), scanLocalFiles(syncDir_.path()));
}

const AbsenceCase kCases[] = {
    {.name = "FolderListingFails",
     .breakIt = [](AbsenceTest& t) { t.failListingOf("/docs"); },
     .firstCycleFails = true},
    {.name = "UnreadableDirectory",
     .breakIt = [](AbsenceTest& t) { t.chmodLocal("/locked", 0); },
     .repair = [](AbsenceTest& t) { t.chmodLocal("/locked", 0755); },
     .needsPermissions = true},
    {.name = "UnreadableFiles",
     .breakIt =
         [](AbsenceTest& t) {
           t.chmodLocal("/top.txt", 0);
           t.chmodLocal("/big.bin", 0);
         },
     .repair =
         [](AbsenceTest& t) {
           t.chmodLocal("/top.txt", 0644);
           t.chmodLocal("/big.bin", 0644);
         },
     .needsPermissions = true},
    {.name = "UnreadableSyncDirectory",
     .breakIt = [](AbsenceTest& t) { t.chmodLocal("/", 0); },
     .repair = [](AbsenceTest& t) { t.chmodLocal("/", 0755); },
     // Nothing is compared; the state cannot be saved either.
     .firstCycleFails = true,
     .needsPermissions = true},
    {.name = "NewFilesCannotBeCreated",
     .serverChanges =
         [](AbsenceTest& t) {
           t.putRemote("/docs/new.txt", "new");
           t.putRemote("/docs/new.bin", kBig);
         },
     .breakIt =
         [](AbsenceTest& t) {
           // Directories in their place: neither download can put its file.
           t.mkdirLocal("/docs/new.txt/in-the-way");
           t.mkdirLocal("/docs/new.bin");
         },
     .repair =
         [](AbsenceTest& t) {
           t.removeLocal("/docs/new.txt");
           t.removeLocal("/docs/new.bin");
         }},
    {.name = "DirectoryNotWritable",
     .serverChanges =
         [](AbsenceTest& t) {
           t.putRemote("/docs/a.txt", "a edited on the server");
           t.putRemote("/docs/fresh.txt", "fresh");
         },
     .breakIt = [](AbsenceTest& t) { t.chmodLocal("/docs", 0555); },
     .repair = [](AbsenceTest& t) { t.chmodLocal("/docs", 0755); },
     .needsPermissions = true},
    {.name = "DownloadsBreakOff",
     .serverChanges =
         [](AbsenceTest& t) {
           t.putRemote("/big.bin", kBig + " edited");
           t.putRemote("/docs/late.bin", kBig + " late");
           t.putRemote("/docs/small.txt", "small");
         },
     .breakIt =
         [](AbsenceTest& t) {
           t.faults().cutDownloadAfter(1000, 2);
           t.faults().corruptBatchDownload(1);
         }},
};

INSTANTIATE_TEST_SUITE_P(Cases, AbsenceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listing of a folder whose subfolders the engine never learnt (their
// tree could not be fetched when the folders were loaded): the files of a
// subfolder must still get their own sync paths, not look deleted there.
using ListingTest = CycleFixture;

TEST_F(ListingTest, SubfoldersTheEngineDidNotKnowKeepTheirPaths) {
  writeLocal("/docs/sub/b.txt", "b");
  writeLocal("/docs/a.txt", "a");
  ASSERT_TRUE(syncOnce());
  const std::string docsTree = "/api/folders/" + folderID("/docs") + "/tree";

  // The first tree fetch below is newEngine's own look at the folders; the
  // engine's load of the folders fails for /docs.
  server_->faults().failAfter(docsTree, 1, 1, 503, kBoom);
  auto engine = newEngine();
  // Any further fetch of the tree beyond the listing itself fails too.
  server_->faults().failAfter(docsTree, 1, 1, 503, kBoom);
  ASSERT_TRUE(engine->initialSync());
  server_->faults().clear();

  EXPECT_TRUE(std::filesystem::exists(localPath("/docs/sub/b.txt")));
  EXPECT_FALSE(std::filesystem::exists(localPath("/b.txt")));
  EXPECT_EQ(remoteFiles().size(), 2u);
}

// A local name that is not UTF-8 cannot reach the server as itself: it
// would be stored under its server form (U+FFFD in place of the bad bytes)
// and come back as a second file. It is left out, and the server's file
// under its server form (left there by an earlier upload, still recorded as
// synced) is its twin: neither deleted for its absence here nor fetched,
// also after another device changed it.
using NotUtf8Test = CycleFixture;

TEST_F(NotUtf8Test, TheNameAndItsServerTwinAreLeftAlone) {
  const std::string bad = "/caf\xe9.txt";
  const std::string twin = "/caf\xef\xbf\xbd.txt";
  writeLocal(bad, "latin-1 name");
  writeLocal("/plain.txt", "plain");
  const FileInfo stored = putRemote(twin, "stored by an earlier upload");
  {
    StateStore store(syncDir_.path());
    ASSERT_TRUE(store.Load());
    store.EnsureThreeTrees();
    store.MarkSynced(
        twin, NodeState{.Hash = stored.Hash, .Size = stored.Size, .Version = stored.Version});
    ASSERT_TRUE(store.Save());
  }

  for (int cycle = 0; cycle < 2; ++cycle) ASSERT_TRUE(syncOnce());
  auto remote = remoteFiles();
  EXPECT_EQ(remote.size(), 2u);
  EXPECT_TRUE(remote.contains("/plain.txt"));
  ASSERT_TRUE(remote.contains(twin));
  EXPECT_EQ(remote.at(twin).Hash, stored.Hash);
  EXPECT_FALSE(localExists(twin));
  EXPECT_EQ(readLocal(bad), "latin-1 name");

  const FileInfo edited = putRemote(twin, "edited elsewhere");
  auto engine = newEngine();
  engine->onWSMessage({"file_changed", Json{{"action", "update"},
                                            {"path", twin},
                                            {"hash", edited.Hash},
                                            {"version", edited.Version}}});
  EXPECT_FALSE(localExists(twin));
  log::Capture logs;
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(remoteFiles().at(twin).Hash, edited.Hash);
  EXPECT_FALSE(localExists(twin));
  EXPECT_EQ(readLocal(bad), "latin-1 name");
  // Nothing left over for another cycle to chase.
  const auto computed = logs.find("diff computed");
  ASSERT_EQ(computed.size(), 1u);
  EXPECT_EQ(computed[0].attr("actions"), "0");

  // A file of its own under the server form is an ordinary file.
  writeLocal(twin, "edited elsewhere");
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(remoteFiles().at(twin).Hash, edited.Hash);
  EXPECT_TRUE(newEngine()->stateStore().GetSyncedState(twin));
}

}  // namespace
}  // namespace quorvel
