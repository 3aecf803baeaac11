// A lying server: the engine against the reference server in hostile mode.
// Whatever names, content or messages the server sends, nothing is written
// outside the sync directory (a canary directory beside it stays as it
// was), nothing lands on the client's own names, and the engine goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "synccore/engine/engine.h"
#include "synccore/local/path_limits.h"
#include "synccore/local/staged_file.h"
#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything below dir: relative name -> content ("<dir>" for directories,
// "-> target" for links).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = readFile(it->path().string()).value_or("<unreadable>");
    }
  }
  return out;
}

class HostileTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(makeDirs(canary_, 0755));
    ASSERT_TRUE(writeFile(canary_ + "/precious.txt", "do not touch", 0644));
    ASSERT_TRUE(makeDirs(sync_, 0755));
    canaryBefore_ = snapshot(canary_);
  }

  void TearDown() override {
    // The invariant every test here ends with.
    EXPECT_EQ(snapshot(canary_), canaryBefore_);
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(syncDir_.path())) {
      beside.insert(e.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"sync", "canary"}));
    EXPECT_FALSE(fs::exists(syncDir_.path() + "/sync/.quorvel/owned.txt"));
  }

  // An engine before its first cycle, on sync_.
  std::unique_ptr<EngineRig> newEngine() {
    FolderResolver resolver(remote_);
    std::vector<std::string> ids = resolver.Load().value();
    auto engine = std::make_unique<EngineRig>(server_->url(), token_, sync_, engineOptions(), ids);
    EXPECT_TRUE(engine->stateStore().Load());
    EXPECT_TRUE(engine->folderResolver().Load());
    return engine;
  }

  std::string local(const std::string& syncPath) const { return sync_ + syncPath; }
  bool localExists(const std::string& syncPath) const { return fs::exists(local(syncPath)); }
  void writeSync(const std::string& syncPath, const std::string& content) {
    ASSERT_TRUE(makeDirs(pathDir(local(syncPath)), 0755));
    ASSERT_TRUE(writeFile(local(syncPath), content, 0644));
  }
  static std::string pathDir(const std::string& p) { return fs::path(p).parent_path().string(); }

  // A file stored on the server and in place locally, recorded as synced.
  FileInfo synced(const std::string& syncPath, const std::string& content) {
    FileInfo f = putRemote(syncPath, content);
    writeSync(syncPath, content);
    StateStore store(sync_);
    EXPECT_TRUE(store.Load());
    store.EnsureThreeTrees();
    store.MarkSynced(syncPath, NodeState{.Hash = f.Hash, .Size = f.Size, .Version = f.Version});
    EXPECT_TRUE(store.Save());
    return f;
  }

  // Leftover download temporary files anywhere in the sync directory.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& [name, content] : snapshot(sync_)) {
      if (fs::path(name).filename().string().starts_with(kDownloadTempPrefix)) out.push_back(name);
    }
    return out;
  }

  const std::string sync_ = syncDir_ / "sync";
  const std::string canary_ = syncDir_ / "canary";
  std::map<std::string, std::string> canaryBefore_;
};

// ---- names ---------------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string path;       // as the server sends it, as a sync path
  std::string reason;     // the refusal's reason; empty: taken, inside the sync directory
  std::string landsAt{};  // where a taken path lands (relative to the sync directory)
};

std::string longPath() {
  std::string p;
  for (int i = 0; i < 20; ++i)
    p += "/" + std::string(250, 'd');  // each name fits, the whole does not
  return p;
}

// "{canary}" stands for the canary's absolute path.
std::vector<NameCase> nameCases() {
  return {
      {"dotdot", "/../canary/owned.txt", "not a clean sync path"},
      {"dotdotInside", "/docs/../../canary/owned.txt", "not a clean sync path"},
      {"dotElement", "/./owned.txt", "not a clean sync path"},
      {"doubleSlash", "//owned.txt", "not a clean sync path"},
      {"trailingSlash", "/owned.txt/", "not a clean sync path"},
      {"relative", "../canary/owned.txt", "not a sync path"},
      {"stateDir", "/.quorvel/owned.txt", "reserved name .quorvel"},
      {"stateFile", "/.quorvel/sync_state.json", "reserved name .quorvel"},
      {"nestedStateDir", "/docs/.quorvel/owned.txt", "reserved name .quorvel"},
      {"downloadTempBeside", "/docs/.quorvel-dl-12345.tmp", "name never synced"},
      {"longName", "/" + std::string(300, 'n'), "name too long"},
      {"longPath", longPath(), "path too long"},
      {"nul", std::string("/owned\0.txt", 11), "NUL byte in path"},
      {"ignoredFile", "/owned.tmp", "name never synced"},
      {"ignoredDir", "/.git/owned.txt", "name never synced"},
      // Linux takes these names: they are synced, and logged escaped. An
      // absolute path is a sync path like any other: it names a place
      // inside the sync directory, never the canary itself.
      {"newline", "/line\nbreak.txt", "", "line\nbreak.txt"},
      // Download files never lie among the user's files under this name.
      {"likeADownloadTemp", "/.quorvel-dl-12345", "", ".quorvel-dl-12345"},
      {"absolute", "{canary}/owned.txt", "", "{canary}/owned.txt"},
  };
}

class HostileNameTest : public HostileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileNameTest, ListedAndNotifiedNamesStayInside) {
  NameCase c = GetParam();
  for (std::string* s : {&c.path, &c.landsAt}) {
    if (s->starts_with("{canary}")) s->replace(0, 8, canary_);
  }
  const FileInfo bait = putRemote("/bait.txt", "owned");  // the lie's content is downloadable
  const FileInfo keep = synced("/keep.txt", "kept");
  server_->faults().listHostile({{c.path, bait.Hash, bait.Size}}, {});

  log::Capture logs;
  auto engine = newEngine();
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readFile(local("/bait.txt")).value_or(""), "owned");  // the cycle went on
  EXPECT_EQ(readFile(local("/keep.txt")).value_or(""), "kept");
  if (c.reason.empty()) {
    EXPECT_EQ(readFile(sync_ + "/" + c.landsAt).value_or(""), "owned") << c.landsAt;
    EXPECT_FALSE(logs.contains("remote path refused"));
  } else {
    auto refused = logs.find("remote path refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].attr("path"), pathForLog(c.path));
    EXPECT_EQ(refused[0].attr("reason"), c.reason);
    EXPECT_EQ(refused[0].attr("source"), "listing");
    EXPECT_EQ(refused[0].level, log::Level::Warn);
  }
  // Names are escaped in the record: one line, whatever the name holds.
  for (const auto& r : logs.records()) EXPECT_EQ(r.body().find('\n'), std::string::npos);

  // The same name announced: created, then deleted.
  for (const char* action : {"create", "delete"}) {
    log::Capture events;
    engine->onWSMessage(
        {"file_changed",
         Json{{"action", action}, {"path", c.path}, {"hash", bait.Hash}, {"version", 1}}});
    if (!c.reason.empty()) {
      auto refused = events.find("remote path refused");
      ASSERT_EQ(refused.size(), 1u) << action;
      EXPECT_EQ(refused[0].attr("source"), "notification");
      EXPECT_FALSE(events.contains("remote change received"));
    }
  }
  EXPECT_NE(engine->status().status, StatusError);
  EXPECT_EQ(readFile(local("/keep.txt")).value_or(""), "kept");
  EXPECT_TRUE(remoteFiles().contains("/keep.txt"));
  EXPECT_TRUE(tempFiles().empty());
  if (!c.reason.empty()) {
    // Nothing of the lie anywhere in the sync directory.
    for (const auto& [name, content] : snapshot(sync_)) {
      if (name != "bait.txt") {
        EXPECT_NE(content, "owned") << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest, ::testing::ValuesIn(nameCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostileTest, PathTooDeepForThisSyncDirectoryCreatesNothing) {
  // Short enough for the system on its own, too long below this sync
  // directory: had its directories been made, every later start would fail
  // to watch them.
  const size_t want = kMaxPathBytes - sync_.size() + 10;
  std::string deep;
  while (deep.size() + 208 < want) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(want - deep.size() - 7, 'e');
  const std::string deepFile = deep + "/f.txt";
  ASSERT_EQ(deepFile.size(), want);
  const FileInfo bait = putRemote("/bait.txt", "owned");
  server_->faults().listHostile({{deepFile, bait.Hash, bait.Size}}, {deep});

  log::Capture logs;
  auto engine = newEngine();
  ASSERT_TRUE(engine->initialSync());
  engine->onWSMessage(
      {"file_changed",
       Json{{"action", "create"}, {"path", deepFile}, {"hash", bait.Hash}, {"version", 1}}});
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(sync_)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".quorvel", "bait.txt"}));
  const auto refused = logs.find("remote path refused");
  ASSERT_EQ(refused.size(), 3u);  // the folder and the file listed, the file announced
  for (const auto& r : refused) {
    EXPECT_EQ(r.attr("reason"), "path too long");
    EXPECT_LT(r.attr("path").value_or("").size(), 400u) << "the path is shortened";
  }
  engine.reset();

  // Directories an earlier version made that deep: the daemon still starts.
  std::string made = sync_;
  while (made.size() + 201 <= kMaxPathBytes) {
    made += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  }
  int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 3 && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "deeper", 0755), 0);
    const int next = ::openat(fd, "deeper", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto daemon = NewSyncEngine({server_->url(), token_, sync_, {}}, engineOptions());
  auto started = daemon->Start();
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(daemon->Stop());
}

TEST_F(HostileTest, LinkOutOfTheSyncDirectoryIsNotFollowed) {
  // A clean name through a link that leads out: the containment check of
  // every local file operation stops it.
  ASSERT_EQ(::symlink(canary_.c_str(), local("/link").c_str()), 0);
  const FileInfo bait = putRemote("/bait.txt", "owned");
  server_->faults().listHostile({{"/link/owned.txt", bait.Hash, bait.Size}}, {});
  auto engine = newEngine();
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readFile(local("/bait.txt")).value_or(""), "owned");
  log::Capture logs;
  engine->onWSMessage({"file_changed", Json{{"action", "create"},
                                            {"path", "/link/owned.txt"},
                                            {"hash", bait.Hash},
                                            {"version", 1}}});
  engine->onWSMessage({"file_changed", Json{{"action", "delete"}, {"path", "/link/precious.txt"}}});
  EXPECT_TRUE(fs::is_symlink(local("/link")));
  EXPECT_TRUE(logs.contains("Download error: path traversal detected: /link/owned.txt"));
}

TEST_F(HostileTest, RefusedFormOfASyncedPathIsNoDeletion) {
  // The server lists /keep.txt only under a form the client refuses: the
  // listing says nothing reliable about /keep.txt, so neither side loses it.
  const FileInfo keep = synced("/keep.txt", "kept");
  const FileInfo gone = synced("/gone.txt", "gone");
  ASSERT_TRUE(remote_->DeleteFile(keep.Path, keep.FolderID));
  ASSERT_TRUE(remote_->DeleteFile(gone.Path, gone.FolderID));
  server_->faults().listHostile({{"/x/../keep.txt", keep.Hash, keep.Size}}, {});
  auto engine = newEngine();
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readFile(local("/keep.txt")).value_or(""), "kept");
  EXPECT_FALSE(localExists("/gone.txt"));  // a real deletion still goes through
  EXPECT_TRUE(engine->stateStore().GetSyncedState("/keep.txt"));
  // Nor does the refused event delete it.
  engine->onWSMessage({"file_changed", Json{{"action", "delete"}, {"path", "/x/../keep.txt"}}});
  EXPECT_EQ(readFile(local("/keep.txt")).value_or(""), "kept");
}

TEST_F(HostileTest, IgnoredNamesOnTheServerAreNeitherFetchedNorDeleted) {
  // Another device stored names this client never syncs. Fetching them
  // would make the next scan, which skips them, read them as deleted here
  // and delete them on the server.
  putRemote("/draft.tmp", "someone's draft");
  putRemote("/.git/config", "[core]");
  for (int cycle = 0; cycle < 2; ++cycle) ASSERT_TRUE(newEngine()->initialSync());
  EXPECT_FALSE(localExists("/draft.tmp"));
  EXPECT_FALSE(localExists("/.git"));
  const auto files = remoteFiles();
  EXPECT_TRUE(files.contains("/draft.tmp"));
  EXPECT_TRUE(files.contains("/.git/config"));
}

TEST_F(HostileTest, HostileFolderPathsCreateNothing) {
  server_->faults().listHostile(
      {}, {"/../canary/owned", "/.quorvel/owned", "/" + std::string(300, 'f'), "/.git",
           std::string("/nul\0dir", 8), "/ok-folder"});
  auto engine = newEngine();
  log::Capture logs;
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(logs.find("remote path refused").size(), 5u);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(sync_)) top.insert(e.path().filename().string());
  top.erase(".quorvel");  // the engine's own state, if anything was recorded
  EXPECT_EQ(top, (std::set<std::string>{"ok-folder"}));
  EXPECT_FALSE(fs::exists(sync_ + "/.quorvel/owned"));
}

// ---- content -------------------------------------------------------------------

struct ContentCase {
  const char* label;
  std::function<void(devserver::Faults&)> lie;
};

class HostileContentTest : public HostileTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(HostileContentTest, WrongContentNeverReachesTheName) {
  const std::string big(200 * 1024, 'b');  // past the batch size: a single download
  synced("/old.bin", big);
  const FileInfo changed = putRemote("/old.bin", big + "2");
  const FileInfo fresh = putRemote("/new.bin", big + "3");
  GetParam().lie(server_->faults());

  auto engine = newEngine();
  log::Capture logs;
  for (const FileInfo* f : {&changed, &fresh}) {
    const std::string path = f->Path;
    auto r = engine->executor().downloadFile(remoteEntry(DiffDownload, path, *f));
    EXPECT_FALSE(r) << path;
  }
  EXPECT_EQ(readFile(local("/old.bin")).value_or(""), big);  // the old file stays
  EXPECT_FALSE(localExists("/new.bin"));                     // no half file in the new place
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_FALSE(engine->stateStore().GetFileState("/new.bin"));

  // The cycle meets the same lies for both files and records neither.
  GetParam().lie(server_->faults());
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readFile(local("/old.bin")).value_or(""), big);
  EXPECT_FALSE(localExists("/new.bin"));
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_NE(engine->stateStore().GetSyncedState("/old.bin")->Hash, changed.Hash);

  // Once the server tells the truth again, the next cycle fetches both.
  server_->faults().clear();
  ASSERT_TRUE(engine->initialSync());
  EXPECT_EQ(readFile(local("/old.bin")).value_or(""), big + "2");
  EXPECT_EQ(readFile(local("/new.bin")).value_or(""), big + "3");
}

INSTANTIATE_TEST_SUITE_P(
    Content, HostileContentTest,
    ::testing::Values(
        ContentCase{"otherBytes", [](devserver::Faults& f) { f.corruptDownload(100); }},
        ContentCase{"truncatedWithStatus200",
                    [](devserver::Faults& f) { f.resizeDownload(-7, 100); }},
        ContentCase{"emptyWithStatus200",
                    [](devserver::Faults& f) { f.resizeDownload(-300000, 100); }},
        ContentCase{"padded", [](devserver::Faults& f) { f.resizeDownload(5, 100); }},
        ContentCase{"connectionCut", [](devserver::Faults& f) { f.cutDownloadAfter(1000, 100); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- JSON ----------------------------------------------------------------------

struct JsonCase {
  const char* label;
  std::function<void(devserver::Faults&)> lie;
  bool cycleSucceeds;  // the cycle has a fall-back for this answer
};

class HostileJsonTest : public HostileTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(HostileJsonTest, UnreadableAnswersDeleteNothing) {
  synced("/keep.txt", "kept");
  writeSync("/local-only.txt", "mine");
  auto engine = newEngine();
  GetParam().lie(server_->faults());
  log::Capture logs;
  auto r = engine->initialSync();
  EXPECT_EQ(bool(r), GetParam().cycleSucceeds) << (r ? "" : r.error().message());
  EXPECT_EQ(readFile(local("/keep.txt")).value_or(""), "kept");
  EXPECT_EQ(readFile(local("/local-only.txt")).value_or(""), "mine");
  server_->faults().clear();
  EXPECT_TRUE(remoteFiles().contains("/keep.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Json, HostileJsonTest,
    ::testing::Values(
        JsonCase{"deepTree",
                 [](devserver::Faults& f) { f.answerDeepJson("/api/folders/", 100000, 10); },
                 false},
        JsonCase{"deepMerkle",
                 [](devserver::Faults& f) { f.answerDeepJson("/api/sync/merkle/", 100000, 10); },
                 true},
        JsonCase{"deepBatchDownload",
                 [](devserver::Faults& f) { f.answerDeepJson("/api/sync/batch/", 100000, 10); },
                 true},
        JsonCase{"truncatedTree",
                 [](devserver::Faults& f) {
                   f.failNext("/api/folders/", 10, 200, R"({"id":"x","files":[{"path":"/a)");
                 },
                 false},
        JsonCase{
            "treeOfWrongShape",
            [](devserver::Faults& f) { f.failNext("/api/folders/", 10, 200, R"({"files":7})"); },
            false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- notification flood ----------------------------------------------------------

TEST_F(HostileTest, NotificationFloodIsSurvived) {
  // Many thousand lies on the channel, then one true change: the engine
  // works through them (one message in memory at a time, read only when the
  // previous one is handled) and takes the true change.
  const FileInfo bait = putRemote("/bait.txt", "owned");
  auto engine = NewSyncEngine({server_->url(), token_, sync_, {}}, engineOptions());
  ASSERT_TRUE(engine->Start());
  auto& faults = server_->faults();
  // The channel must be open before it is flooded.
  for (int i = 0; i < 1000 && !engine->status().channelConnected; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(engine->status().channelConnected);

  log::Capture logs;
  faults.listHostile({{"/../canary/owned.txt", bait.Hash, bait.Size},
                      {"/.quorvel/owned.txt", bait.Hash, bait.Size}},
                     {});
  // Deep JSON on the channel: the message decoder refuses it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string lie =
      R"({"type":"file_changed","event":{"action":"create","path":"/../canary/owned.txt","hash":")" +
      bait.Hash + R"(","version":1}})";
  // Fewer than the server queues for one channel (10,000), so that the
  // server keeps the channel however slowly the client reads.
  faults.floodNotifications(lie, 2000);
  faults.floodNotifications(deep, 300);
  faults.floodNotifications("not json at all", 300);
  faults.floodNotifications(R"({"type":"pong"})", 2000);
  for (int i = 0; i < 50; ++i) faults.announceHostile("create");
  putRemote("/after-the-flood.txt", "true change");

  // A generous bound for the sanitizer builds; the plain build needs about a second.
  ASSERT_TRUE(logs.waitFor("file downloaded", 180s));
  EXPECT_EQ(readFile(local("/after-the-flood.txt")).value_or(""), "true change");
  EXPECT_EQ(logs.find("remote path refused").size(), 2100u);
  EXPECT_NE(engine->status().status, StatusError);
  ASSERT_TRUE(engine->Stop());
}

}  // namespace
}  // namespace quorvel
