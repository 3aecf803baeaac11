// Plan execution and the batch transfers against the reference server.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests check both what the engine reports as done and which requests reached the server, because
// a batch and a run of single transfers can leave the same files behind.
class BatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the next line already uses its server.
    EngineFixture::SetUp();
    server_->faults().recordRequests(true);
  }
  // How many entries of `key` each request to route carried, in order.
  std::vector<size_t> listSizes(const std::string& route, const std::string& key) {
    // An empty body counts as 0, and so does an object without the key, because the lookup then
    // yields a null of size 0. A body that is not JSON throws and fails the test.
    std::vector<size_t> out;
    for (const auto& r : requestsTo(route)) {
      out.push_back(r.body.empty() ? 0 : nlohmann::json::parse(r.body)[key].size());
    }
    return out;
  }
  // Works on a copy, so a const result can be passed and compared without regard to order.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(BatchTest, ExecuteDiffDispatchesByAction) {
  DiffEntry odd = uploadEntry("/odd.txt", "x");
  odd.Action = static_cast<DiffAction>(7);
  EXPECT_TRUE(engine_->executor().run(odd));
  // Checked before the upload below, which adds requests of its own to the same record.
  EXPECT_TRUE(server_->faults().recordedRequests().empty());
  EXPECT_TRUE(engine_->executor().run(uploadEntry("/up.txt", "up")));
  EXPECT_TRUE(remoteFiles().contains("/up.txt"));
  // With an empty plan no batch is called and the parallel loop over zero entries starts no
  // helper.
  EXPECT_TRUE(engine_->executeBatchDiffs({}).empty());
}

TEST_F(BatchTest, SmallFilesGoByBatchTheRestOneByOne) {
  // These two sizes sit on either side of the threshold, which is compared with a strict
  // less-than: 65535 bytes is small, 65536 is not.
  const std::string k64(65536, 'k');
  const std::string under(65535, 'u');
  std::vector<DiffEntry> plan = {
      uploadEntry("/up/max.bin", under), uploadEntry("/up/empty.txt", ""),
      uploadEntry("/up/large.bin", k64),
      DiffEntry{.Action = DiffUpload, .Path = "/../escape.txt", .LocalHash = sha256Hex("x")}};
  putRemote("/dl/zero.txt", "");
  putRemote("/dl/one.txt", "1");
  putRemote("/dl/max.bin", std::string(65535, 'm'));
  putRemote("/dl/large.bin", std::string(65536, 'l'));
  putRemote("/seed/norecord.txt", "no record");
  for (const char* p : {"/dl/zero.txt", "/dl/one.txt", "/dl/max.bin", "/dl/large.bin"}) {
    plan.push_back(remoteEntry(DiffDownload, p));
  }
  // The path decides where the file lands, while the hash still names the seeded content. Without
  // a remote record the size is unknown, so these few bytes are fetched alone instead of in the
  // batch.
  DiffEntry noRecord = remoteEntry(DiffDownload, "/seed/norecord.txt");
  noRecord.Path = "/dl/norecord.txt";
  noRecord.RemoteFile.reset();
  plan.push_back(noRecord);
  // Comes after the seeding, since the exact counts below are for the requests of the plan alone.
  server_->faults().recordRequests(true);
  log::Capture logs;

  const std::set<std::string> done = engine_->executeBatchDiffs(plan);

  // Eight of the nine entries. The escaping path is dropped while the plan is sorted into groups,
  // so it reaches neither the hash check nor a transfer.
  EXPECT_EQ(done, (std::set<std::string>{"/up/max.bin", "/up/empty.txt", "/up/large.bin",
                                         "/dl/zero.txt", "/dl/one.txt", "/dl/max.bin",
                                         "/dl/large.bin", "/dl/norecord.txt"}));
  // The server holds empty content already (/dl/zero.txt): the empty file is
  // only registered, the 65535-byte one goes inline, the 65536-byte one alone.
  EXPECT_EQ(listSizes("/api/sync/batch/hash-check", "hashes"), std::vector<size_t>{2});
  EXPECT_TRUE(logs.contains("Hash exists (dedup): /up/empty.txt"));
  EXPECT_EQ(listSizes("/api/sync/batch/inline-upload", "items"), std::vector<size_t>{1});
  EXPECT_EQ(requestsTo("/api/sync/upload/init").size(), 2u);  // the empty and the 65536-byte file
  // The hashes of /dl/one.txt and /dl/max.bin. Size 0 is batched for uploads but not for
  // downloads, which need at least one byte.
  EXPECT_EQ(listSizes("/api/sync/batch/download", "hashes"), std::vector<size_t>{2});
  EXPECT_EQ(requestsTo("/api/sync/download/").size(), 3u);  // sizes 0 and 65536, no record
  EXPECT_TRUE(logs.contains("Skipping /../escape.txt: path traversal detected: /../escape.txt"));
  EXPECT_EQ(readLocal("/dl/norecord.txt"), "no record");
}

TEST_F(BatchTest, AStopEndsTheOneByOneEntries) {
  // Large files go a few at a time (three): the fourth waits for one of the
  // first three, and the stop comes while those three are under way.
  std::vector<DiffEntry> plan = {uploadEntry("/small.txt", "small")};
  for (int i = 1; i <= 4; ++i) {
    const std::string path = fmt::format("/large{}.bin", i);
    putRemote(path, std::string(70000, static_cast<char>('0' + i)));
    plan.push_back(remoteEntry(DiffDownload, path));
  }
  server_->faults().recordRequests(true);
  server_->faults().delay("/api/sync/download/", 300ms);
  log::Capture logs;
  std::thread stopper([&] {
    while (requestsTo("/api/sync/download/").size() < 3) std::this_thread::sleep_for(1ms);
    engine_->raiseStop();
  });

  const std::set<std::string> done = engine_->executeBatchDiffs(plan);
  stopper.join();

  EXPECT_EQ(done,
            (std::set<std::string>{"/small.txt", "/large1.bin", "/large2.bin", "/large3.bin"}));
  EXPECT_TRUE(logs.contains("Sync cancelled"));
  EXPECT_FALSE(fs::exists(localPath("/large4.bin")));
  EXPECT_EQ(requestsTo("/api/sync/download/").size(), 3u);
}

TEST_F(BatchTest, UploadSlicesOf500HashesAnd50Items) {
  std::vector<DiffEntry> many;
  for (int i = 0; i < 120; ++i)
    many.push_back(uploadEntry(fmt::format("/u/f{:03}.txt", i), fmt::format("file {}", i)));
  const auto done = engine_->executeBatchUploads(many);
  EXPECT_EQ(done.size(), 120u);
  EXPECT_EQ(listSizes("/api/sync/batch/hash-check", "hashes"), std::vector<size_t>{120});
  std::vector<size_t> sizes = listSizes("/api/sync/batch/inline-upload", "items");
  std::sort(sizes.begin(), sizes.end());  // slices travel side by side
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 50, 50}));
  EXPECT_EQ(remoteFiles().size(), 120u);
  EXPECT_EQ(engine_->lastOutcome("/u/f007.txt")->version, 1);
  EXPECT_FALSE(engine_->stateStore().GetFileState("/u/f007.txt"));  // the owner records it
}

// A directory that is a link out of the sync directory gives no upload of
// what lies behind it; the other entries of the plan, in its own directory
// or beside it, go as usual.
TEST_F(BatchTest, NothingIsReadThroughALinkOutOfTheSyncDirectory) {
  testutil::TempDir outside;
  outside.write("secret.txt", "private");
  fs::create_directory_symlink(outside.path(), localPath("/docs"));
  const std::vector<DiffEntry> plan = {
      uploadEntry("/a/one.txt", "one"),
      DiffEntry{
          .Action = DiffUpload, .Path = "/docs/secret.txt", .LocalHash = sha256Hex("private")},
      uploadEntry("/b/two.txt", "two")};
  // The plan's dispatch, and the batch upload on its own.
  for (const bool wholePlan : {true, false}) {
    SCOPED_TRACE(wholePlan);
    log::Capture logs;
    std::set<std::string> done;
    if (wholePlan) {
      done = engine_->executeBatchDiffs(plan);
    } else {
      const auto uploaded = engine_->executeBatchUploads(plan);
      done.insert(uploaded.begin(), uploaded.end());
    }

    EXPECT_EQ(done, (std::set<std::string>{"/a/one.txt", "/b/two.txt"}));
    EXPECT_EQ(logs.count("Skipping /docs/secret.txt: path traversal detected: /docs/secret.txt"),
              1);
    EXPECT_FALSE(remoteFiles().contains("/docs/secret.txt"));
  }
}

// The folders a plan's uploads need are made before the uploads, several
// at once, and each only once: siblings share the parents they need.
TEST_F(BatchTest, FoldersOfAPlanAreMadeOnceEachBeforeItsUploads) {
  std::vector<DiffEntry> plan;
  for (int top = 0; top < 3; ++top) {
    for (int sub = 0; sub < 4; ++sub) {
      plan.push_back(uploadEntry(fmt::format("/t{}/s{}/small.txt", top, sub), "small"));
    }
    plan.push_back(uploadEntry(fmt::format("/t{}/large.bin", top), std::string(70000, 'L')));
  }
  EXPECT_EQ(engine_->executeBatchDiffs(plan).size(), plan.size());
  EXPECT_EQ(requestsTo("/api/folders").size(), 3u + 3 * 4);
  std::map<std::string, int> folderPaths;
  const std::vector<Folder> top = remote_->ListFolders("").value();
  for (const Folder& f : top) {
    std::function<void(const FolderTree&)> count = [&](const FolderTree& t) {
      ++folderPaths[t.Path];
      for (const FolderTree& c : t.Children) count(c);
    };
    count(remote_->GetFolderTree(f.ID).value());
  }
  for (const auto& [path, n] : folderPaths) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(remoteFiles().size(), plan.size());
}

TEST_F(BatchTest, FiveHundredAndOneEntriesCheckTheirHashesInTwoRequests) {
  // Equal hashes stay repeated. The server refuses every item (unknown
  // folder), which keeps this test from storing 501 files.
  std::vector<DiffEntry> same;
  for (int i = 0; i < 501; ++i) {
    same.push_back(uploadEntry(fmt::format("/s/{}.txt", i), "same"));
    same.back().RemoteFile =
        std::make_shared<const FileInfo>(FileInfo{.FolderID = "no-such-folder"});
  }
  log::Capture logs;
  EXPECT_TRUE(engine_->executeBatchUploads(same).empty());
  // The checks go side by side, in either order.
  std::vector<size_t> checks = listSizes("/api/sync/batch/hash-check", "hashes");
  std::sort(checks.begin(), checks.end());
  EXPECT_EQ(checks, (std::vector<size_t>{1, 500}));
  EXPECT_EQ(requestsTo("/api/sync/batch/inline-upload").size(), 11u);
  EXPECT_EQ(logs.count("Batch upload item /"), 501);
  EXPECT_EQ(logs.count("Batch uploaded 0/50 files"), 10);
  EXPECT_EQ(logs.count("Batch uploaded 0/1 files"), 1);
}

TEST_F(BatchTest, ContentTheServerHoldsIsRegisteredOneByOne) {
  putRemote("/seed.txt", "known");
  server_->faults().recordRequests(true);
  log::Capture logs;
  const auto done = engine_->executeBatchUploads(
      {uploadEntry("/k1.txt", "known"), uploadEntry("/k2.txt", "known")});
  EXPECT_EQ(done, (std::vector<std::string>{"/k1.txt", "/k2.txt"}));
  EXPECT_TRUE(requestsTo("/api/sync/batch/inline-upload").empty());
  // Known content still takes one registration per path, because each path needs its own file on
  // the server.
  EXPECT_EQ(requestsTo("/api/sync/upload/init").size(), 2u);
  EXPECT_TRUE(logs.contains("Hash exists (dedup): /k1.txt"));
  EXPECT_TRUE(logs.contains("Hash exists (dedup): /k2.txt"));
}

TEST_F(BatchTest, AFailedSecondHashCheckSendsEveryEntryAlone) {
  std::vector<DiffEntry> many;
  for (int i = 0; i < 501; ++i) many.push_back(uploadEntry(fmt::format("/h/{}.txt", i), "h"));
  // The first request, with 500 hashes, is answered, and the second, with the last hash, fails.
  server_->faults().failAfter("/api/sync/batch/hash-check", 1, 1, 503, R"({"error":"busy"})");
  // The single uploads fail fast here; what counts is that all of them run.
  server_->faults().failNext("/api/sync/upload/init", 501, 500, R"({"error":"no"})");
  log::Capture logs;
  EXPECT_TRUE(engine_->executeBatchUploads(many).empty());
  EXPECT_TRUE(logs.contains(
      R"(Batch hash check failed, falling back to individual uploads: API error (503): {"error":"busy"})"));
  // All 501, not just the last one: the answer to the first request is dropped, because entries
  // are sorted into known and new only after every check has succeeded.
  EXPECT_EQ(requestsTo("/api/sync/upload/init").size(), 501u);
  EXPECT_EQ(logs.count("Error syncing /h/"), 501);
  EXPECT_TRUE(requestsTo("/api/sync/batch/inline-upload").empty());
}

TEST_F(BatchTest, InlineResultsAreMatchedToWhatWasSent) {
  server_->faults().stripBatchResultPaths(true);  // results name only the file
  DiffEntry good = uploadEntry("/a/x.txt", "from a");
  DiffEntry bad = uploadEntry("/b/x.txt", "from b");
  bad.RemoteFile = std::make_shared<const FileInfo>(
      FileInfo{.FolderID = "no-such-folder"});  // the server refuses this item
  DiffEntry other = uploadEntry("/c/y.txt", "from c");
  DiffEntry top = uploadEntry("/top.txt", "top");
  log::Capture logs;

  const auto done = engine_->executeBatchUploads({good, bad, other, top});

  EXPECT_EQ(sorted(done), (std::vector<std::string>{"/a/x.txt", "/c/y.txt", "/top.txt"}));
  EXPECT_EQ(logs.count("Batch upload item x.txt failed: "), 1);
  EXPECT_TRUE(logs.contains("Batch uploaded 3/4 files"));
  EXPECT_EQ(engine_->lastOutcome("/b/x.txt")->status, EntryOutcome::Status::Failed);
  EXPECT_EQ(engine_->lastOutcome("/a/x.txt")->version, 1);
}

TEST_F(BatchTest, AFileRemovedWhileItsUploadIsUnderwayCountsAsUploaded) {
  // Without the record, the next cycle would take the server's copy for a
  // new file and bring back the file the user removed.
  const DiffEntry entry = uploadEntry("/brief.txt", "short-lived");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, localPath("/brief.txt").c_str(), IN_CLOSE_NOWRITE), 0);
  server_->faults().delay("/api/sync/batch/inline-upload", 200ms);
  // The file goes as soon as the engine has read it, while the request waits.
  std::thread remover([&] {
    pollfd p{.fd = watch, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) == 1) fs::remove(localPath("/brief.txt"));
  });

  const auto done = engine_->executeBatchUploads({entry});
  remover.join();
  ::close(watch);

  ASSERT_FALSE(fs::exists(localPath("/brief.txt")));
  EXPECT_EQ(done, (std::vector<std::string>{"/brief.txt"}));
  EXPECT_EQ(engine_->lastOutcome("/brief.txt")->version, 1);
}

TEST_F(BatchTest, AFailedInlineRequestFallsBackForItsSlice) {
  std::vector<DiffEntry> many;
  for (int i = 0; i < 60; ++i)
    many.push_back(uploadEntry(fmt::format("/i/{}.txt", i), fmt::format("i{}", i)));
  // The two slices (50 and 10 files) travel side by side; one of them fails.
  server_->faults().failNext("/api/sync/batch/inline-upload", 1, 500, R"({"error":"x"})");
  log::Capture logs;
  // The failed slice is sent again file by file and the other is stored by its batch, so all 60
  // files still arrive.
  EXPECT_EQ(engine_->executeBatchUploads(many).size(), 60u);
  EXPECT_EQ(logs.count("Batch inline upload failed, falling back: "), 1);
  // Either slice may meet the failure first, so the number of single uploads is the size of
  // whichever one did.
  const size_t singles = requestsTo("/api/sync/upload/init").size();
  EXPECT_TRUE(singles == 50u || singles == 10u) << singles;
  EXPECT_EQ(remoteFiles().size(), 60u);
}

TEST_F(BatchTest, DownloadSlicesAndSharedContent) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 119; ++i) {
    files.emplace_back(fmt::format("/d/sub{}/f{:03}.txt", i % 3, i), fmt::format("content {}", i));
  }
  const std::vector<FileInfo> stored = putRemoteMany(files);
  std::vector<DiffEntry> many;
  for (size_t i = 0; i < files.size(); ++i) {
    many.push_back(remoteEntry(DiffDownload, files[i].first, stored[i]));
  }
  DiffEntry twin = many[1];
  twin.Path = "/d/twin.txt";  // same content as the second entry, same slice
  many.insert(many.begin() + 2, twin);
  server_->faults().recordRequests(true);
  log::Capture logs;

  EXPECT_EQ(engine_->executeBatchDownloads(many).size(), 120u);

  // Slices travel side by side, in any order.
  std::vector<size_t> sizes = listSizes("/api/sync/batch/download", "hashes");
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 50, 50}));
  EXPECT_TRUE(requestsTo("/api/sync/download/").empty());
  EXPECT_EQ(readLocal("/d/twin.txt"), "content 1");
  EXPECT_EQ(readLocal("/d/sub1/f001.txt"), "content 1");
  EXPECT_EQ(readLocal("/d/sub2/f116.txt"), "content 116");
  EXPECT_EQ(modeOf(localPath("/d/sub2/f116.txt")), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
  EXPECT_TRUE(logs.contains("Downloaded (batch): /d/twin.txt"));
  EXPECT_EQ(engine_->lastOutcome("/d/twin.txt")->status, EntryOutcome::Status::Done);
}

TEST_F(BatchTest, DownloadFallBacks) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 16; ++i)
    files.emplace_back(fmt::format("/f/{}.txt", i), fmt::format("f{}", i));
  const std::vector<FileInfo> stored = putRemoteMany(files);
  std::vector<DiffEntry> many;
  for (size_t i = 0; i < files.size(); ++i) {
    many.push_back(remoteEntry(DiffDownload, files[i].first, stored[i]));
  }
  DiffEntry missed = many[0];
  missed.Path = "/missed.txt";
  missed.RemoteHash = sha256Hex("never stored");
  // Same absent content under another path, so that the log lines of the two rounds can be told
  // apart.
  DiffEntry ghost = missed;
  ghost.Path = "/ghost.txt";
  server_->faults().recordRequests(true);
  log::Capture logs;

  // Content the answer lacks is fetched alone.
  std::vector<DiffEntry> slice(many.begin(), many.begin() + 10);
  // The missing content stands first, yet the other ten files are written before it is tried
  // alone.
  slice.insert(slice.begin(), missed);
  EXPECT_EQ(engine_->executeBatchDownloads(slice).size(), 10u);
  EXPECT_TRUE(logs.contains("Batch download missed /missed.txt, falling back to individual"));
  // This wording comes from the slice's own retry of a missed hash. The whole-batch fall back
  // below goes through the general path and logs "Error syncing" instead.
  EXPECT_TRUE(logs.contains("Error downloading /missed.txt: download failed: 404"));
  EXPECT_EQ(requestsTo("/api/sync/download/").size(), 1u);

  // A batch that fails as a whole goes one by one.
  server_->faults().failNext("/api/sync/batch/download", 1, 500, R"({"error":"x"})");
  slice.assign(many.begin() + 10, many.end());
  slice.push_back(ghost);
  EXPECT_EQ(engine_->executeBatchDownloads(slice).size(), 6u);
  EXPECT_EQ(logs.count("Batch download failed, falling back: "), 1);
  EXPECT_TRUE(logs.contains("Error syncing /ghost.txt: download failed: 404"));
  // One from the first round and seven from the second: six files and the ghost, whose attempt
  // counts although it fails.
  EXPECT_EQ(requestsTo("/api/sync/download/").size(), 1u + 7u);
  EXPECT_EQ(readLocal("/f/15.txt"), "f15");
}

TEST_F(BatchTest, BatchWritesAreCheckedGuardedAndAtomic) {
  putRemote("/parent.txt/child.txt", "child");
  putRemote("/c.txt", "new c");
  putRemote("/m.sh", "new m");
  putRemote("/e.txt", "server e");
  writeLocal("/parent.txt", "a file where a directory should be");
  writeLocal("/c.txt", "old c");
  engine_->stateStore().MarkSynced("/c.txt", NodeState{.Hash = sha256Hex("old c")});
  writeLocal("/m.sh", "old m");
  ::chmod(localPath("/m.sh").c_str(), 0700);
  engine_->stateStore().MarkSynced("/m.sh", NodeState{.Hash = sha256Hex("old m")});
  writeLocal("/e.txt", "edited locally");
  engine_->stateStore().MarkSynced("/e.txt", NodeState{.Hash = sha256Hex("old e")});
  const std::vector<DiffEntry> plan = {
      remoteEntry(DiffDownload, "/parent.txt/child.txt"), remoteEntry(DiffDownload, "/c.txt"),
      remoteEntry(DiffDownload, "/m.sh"), remoteEntry(DiffDownload, "/e.txt")};

  server_->faults().corruptBatchDownload();
  log::Capture logs;
  // The hash is verified on the staged copy before it replaces the target, so a bad answer leaves
  // the old file in place and no temporary file behind.
  const auto corrupted = engine_->executeBatchDownloads({plan[1]});
  EXPECT_TRUE(corrupted.empty());
  EXPECT_EQ(logs.count("Error writing /c.txt: hash mismatch for /c.txt: "), 1);
  EXPECT_EQ(readLocal("/c.txt"), "old c");
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());

  // The first run also logged an error, so the log is emptied to let the counts below speak for
  // the second run.
  logs.clear();
  const auto done = engine_->executeBatchDownloads(plan);
  // Each entry fails on its own: the blocked directory and the local edit do not keep the other
  // two files of the slice from being written.
  EXPECT_EQ(sorted(done), (std::vector<std::string>{"/c.txt", "/m.sh"}));
  EXPECT_EQ(logs.count("Error creating dir for /parent.txt/child.txt: "), 1);
  EXPECT_EQ(readLocal("/c.txt"), "new c");
  EXPECT_EQ(readLocal("/m.sh"), "new m");
  // Replacing the content keeps the permission bits of the existing file, here an executable
  // script.
  EXPECT_EQ(modeOf(localPath("/m.sh")), 0700);
  EXPECT_TRUE(logs.contains(
      "Error writing /e.txt: /e.txt changed locally since it was last synced; left in place"));
  EXPECT_EQ(readLocal("/e.txt"), "edited locally");
  // Failures in the batch are not retried one by one.
  EXPECT_TRUE(requestsTo("/api/sync/download/").empty());
}

}  // namespace
}  // namespace quorvel
