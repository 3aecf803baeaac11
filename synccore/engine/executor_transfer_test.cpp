// Single uploads (whole, deduplicated, text delta) and single downloads
// against the reference server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "synccore/log/logger.h"
#include "synccore/testing/engine_fixture.h"
#include "synccore/testing/test_files.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Runs one DiffEntry at a time through the engine's executor and compares the result with the
// server's files, the local tree, the recorded requests and the log. A server file is stored with
// putRemote before remoteEntry describes it; the test may then alter the entry or the local file
// before it calls uploadFile or downloadFile. No sync cycle runs, so a test that needs a
// last-synced state writes the state store itself. Faults are set just before the transfer they
// are meant to hit.
class TransferTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Comes after the fixture's own set-up and before any transfer. The checks that a request list
    // is empty mean something only while requests are being recorded.
    server_->faults().recordRequests(true);
  }
};

TEST_F(TransferTest, WholeUploadOfANewFileStoresVersionOne) {
  log::Capture logs;
  DiffEntry e = uploadEntry("/docs/a.txt", "hello");
  auto stored = engine_->executor().uploadFile(e);
  ASSERT_TRUE(stored);

  EXPECT_EQ(*stored, 1);
  EXPECT_EQ(remoteFiles().at("/docs/a.txt").Hash, sha256Hex("hello"));
  EXPECT_FALSE(engine_->stateStore().GetFileState("/docs/a.txt"));  // the owner records it
  auto init = requestsTo("/api/sync/upload/init");
  ASSERT_EQ(init.size(), 1u);
  // The request names the file within its folder: sync path /docs/a.txt goes out as "/a.txt".
  EXPECT_NE(init[0].body.find(R"("path":"/a.txt")"), std::string::npos) << init[0].body;
  EXPECT_NE(init[0].body.find(R"("base_version":0)"), std::string::npos);
  // A new file: the server must have none at the path.
  EXPECT_NE(init[0].body.find(R"("base_hash":"")"), std::string::npos);
  EXPECT_TRUE(requestsTo("/api/sync/delta/").empty());
  auto uploaded = logs.find("file uploaded");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].body(),
            "level=INFO msg=\"file uploaded\" module=sync path=/docs/a.txt version=1");
}

TEST_F(TransferTest, ContentTheServerHoldsIsOnlyRegistered) {
  putRemote("/seed.txt", "shared bytes");
  log::Capture logs;
  DiffEntry e = uploadEntry("/b.txt", "shared bytes");
  // Versions count per path, not per content: the bytes are already stored for /seed.txt, yet
  // /b.txt starts at 1. value_or(0) turns a failed upload into a plain mismatch.
  EXPECT_EQ(engine_->executor().uploadFile(e).value_or(0), 1);
  EXPECT_TRUE(requestsTo("/api/sync/upload/chunk").empty());
  EXPECT_EQ(remoteFiles().at("/b.txt").Hash, sha256Hex("shared bytes"));
  auto uploaded = logs.find("file uploaded");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].attr("method"), "dedup");
}

TEST_F(TransferTest, DeltaStrategies) {
  struct Case {
    std::string forced;    // "" lets the server choose (text_diff for this text)
    std::string fallback;  // the reason in the fall-back line; "" when the delta is used
  };
  const Case cases[] = {
      {"", ""},
      {"full", "full strategy: use normal upload"},
      {"block_delta", "block_delta strategy: use existing flow"},
      {"rsync", "unknown delta strategy: rsync"},
  };
  // Gives each case a path of its own, so each starts from server version 1 and must end at 2.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced);
    const std::string path = "/notes" + std::to_string(++n) + ".txt";
    putRemote(path, "one\ntwo\nthree\n");
    DiffEntry e = remoteEntry(DiffUpload, path);
    // The path in the last line makes the text differ between cases. With equal texts, a later
    // case would find its content already on the server and send no chunk, and the chunk count
    // below would fail.
    const std::string local = "one\n2\nthree\n" + path + "\n";  // new to the server
    writeLocal(path, local);
    // remoteEntry described the server's file; the entry needs the hash of what was just written,
    // since a file that does not match it is refused.
    e.LocalHash = sha256Hex(local);
    server_->faults().forceDeltaStrategy(c.forced);
    // Starts the record afresh, so that the counts below belong to this case alone.
    server_->faults().recordRequests(true);
    log::Capture logs;

    EXPECT_EQ(engine_->executor().uploadFile(e).value_or(0), 2);

    const FileInfo now = remoteFiles().at(path);
    EXPECT_EQ(now.Hash, sha256Hex(local));
    EXPECT_EQ(now.Version, 2);
    // Holds for the fall-back cases too: the full upload that follows does not ask for a strategy
    // again.
    EXPECT_EQ(requestsTo("/api/sync/delta/strategy").size(), 1u);
    auto uploaded = logs.find("file uploaded");
    ASSERT_EQ(uploaded.size(), 1u);
    if (c.fallback.empty()) {
      EXPECT_EQ(uploaded[0].attr("method"), "delta");
      EXPECT_EQ(uploaded[0].attr("version"), "2");
      // The prefix covers both init and chunk, so a delta that worked is not followed by a whole
      // upload.
      EXPECT_TRUE(requestsTo("/api/sync/upload/").empty());
    } else {
      EXPECT_TRUE(logs.contains("Delta upload failed for " + path +
                                ", falling back to full upload: " + c.fallback));
      EXPECT_EQ(requestsTo("/api/sync/upload/chunk").size(), 1u);
    }
  }
}

TEST_F(TransferTest, NoDeltaWithoutARemoteHash) {
  putRemote("/r.txt", "old\n");
  DiffEntry e = remoteEntry(DiffUpload, "/r.txt");
  // The missing hash is what rules the delta out: with it, the same kind of entry asks for a
  // strategy, as in DeltaStrategies.
  e.RemoteHash.clear();
  writeLocal("/r.txt", "new\n");
  e.LocalHash = sha256Hex("new\n");
  // Knowing no server version, the upload claims there is no server file;
  // the server has one, so it refuses instead of losing "old".
  auto r = engine_->executor().uploadFile(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::remote_changed)) << r.error().message();
  EXPECT_TRUE(requestsTo("/api/sync/delta/").empty());
  // One init request: the refused upload is not tried a second time.
  EXPECT_EQ(requestsTo("/api/sync/upload/init").size(), 1u);
  EXPECT_EQ(remoteFiles()["/r.txt"].Hash, sha256Hex("old\n"));
}

TEST_F(TransferTest, TextThatIsNotUtf8GoesWholeSoTheServerKeepsItsBytes) {
  putRemote("/latin1.txt", "caf\n");
  DiffEntry e = remoteEntry(DiffUpload, "/latin1.txt");
  // A hex escape takes in every hex digit that follows it. \xef ends here because 'v' is not one;
  // a letter from a to f in that place would become part of the escape.
  const std::string local = "caf\xe9\nna\xefve\n";  // ISO 8859-1, no NUL: counts as text
  writeLocal("/latin1.txt", local);
  e.LocalHash = sha256Hex(local);
  log::Capture logs;
  ASSERT_TRUE(engine_->executor().uploadFile(e));
  EXPECT_EQ(remoteFiles().at("/latin1.txt").Hash, sha256Hex(local));
  EXPECT_EQ(logs.count("Delta upload failed for /latin1.txt, falling back to full upload: "), 1);
  EXPECT_TRUE(requestsTo("/api/sync/delta/text").empty());
}

TEST_F(TransferTest, AFileChangedSinceItWasScannedIsRefusedNotRecorded) {
  DiffEntry e = uploadEntry("/c.txt", "as scanned");
  // Both texts are 10 bytes long, so a size check cannot tell them apart. The entry still carries
  // the hash of "as scanned", and the refusal comes from the server, as the 400 below shows.
  writeLocal("/c.txt", "as changed");  // same size, other content
  auto r = engine_->executor().uploadFile(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("upload chunk failed (400)")) << r.error().message();
  EXPECT_FALSE(engine_->stateStore().GetFileState("/c.txt"));
}

// The same for a text delta: a file that grew since it was compared sends
// nothing, so that no record names content the server does not have.
TEST_F(TransferTest, AFileChangedSinceItWasComparedSendsNoDelta) {
  const FileInfo base = putRemote("/d.txt", "line 1\n");
  DiffEntry e = uploadEntry("/d.txt", "line 1\nline 2\n");
  // uploadEntry describes a file new to the server. These three assignments give it the server's
  // base version, without which the upload would go whole and never reach the delta path.
  e.RemoteFile = std::make_shared<const FileInfo>(base);
  e.RemoteHash = base.Hash;
  e.Version = base.Version;
  writeLocal("/d.txt", "line 1\nline 2\nline 3\n");
  server_->faults().recordRequests(true);
  auto r = engine_->executor().uploadFile(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::hash_mismatch)) << r.error().message();
  EXPECT_TRUE(requestsTo("/api/sync/delta/text/apply").empty());
  // Unlike the failures in DeltaStrategies, this one must not fall back to a full upload: the
  // entry's hash is out of date for that as well.
  EXPECT_TRUE(requestsTo("/api/sync/upload/init").empty());
  EXPECT_EQ(remoteFiles().at("/d.txt").Hash, base.Hash);
  EXPECT_FALSE(engine_->stateStore().UnconfirmedUpload("/d.txt"));
}

TEST_F(TransferTest, TextProbeLooksAtTheFirst8192Bytes) {
  struct Case {
    std::string content;
    bool text;
  };
  // The two strings sit on either side of the limit: a NUL at index 8191 is the last byte looked
  // at and makes the file binary, one at index 8192 is the first byte past it and goes unseen.
  std::string nulLast(8192, 'a');
  nulLast[8191] = '\0';
  std::string nulAfter(9000, 'a');
  nulAfter[8192] = '\0';
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the string
  // would be just "a" and count as text. An empty file counts as text.
  const Case cases[] = {
      {"", true},       {"plain\n", true}, {std::string("a\0b", 3), false},
      {nulLast, false}, {nulAfter, true},
  };
  for (const Case& c : cases) {
    writeLocal("/probe.bin", c.content);
    UniqueFd fd(::open(localPath("/probe.bin").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    // The size identifies the failing case, as the five contents have different lengths: 0, 6, 3,
    // 8192 and 9000.
    EXPECT_EQ(Executor::isLocalTextFile(fd.get()), c.text) << c.content.size();
  }
}

TEST_F(TransferTest, DownloadCreatesDirectories) {
  putRemote("/new/dir/f.txt", "fresh");
  DiffEntry e = remoteEntry(DiffDownload, "/new/dir/f.txt");
  log::Capture logs;
  ASSERT_TRUE(engine_->executor().downloadFile(e));
  EXPECT_EQ(readLocal("/new/dir/f.txt"), "fresh");
  // Expected modes follow the umask of the test process: under 022 directories get 0755 and files
  // 0644, under 077 they get 0700 and 0600.
  EXPECT_EQ(modeOf(localPath("/new")), 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(localPath("/new/dir")), 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(localPath("/new/dir/f.txt")), 0644 & ~currentUmask());
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
  EXPECT_FALSE(engine_->stateStore().GetFileState("/new/dir/f.txt"));  // the owner records it
  auto downloaded = logs.find("file downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0].body(),
            "level=INFO msg=\"file downloaded\" module=sync "
            "path=/new/dir/f.txt hash=" +
                sha256Hex("fresh"));
}

TEST_F(TransferTest, DownloadOverASyncedFileKeepsItsMode) {
  writeLocal("/run.sh", "#!/bin/sh\necho v1\n");
  ::chmod(localPath("/run.sh").c_str(), 0754);
  // Records the local content as synced. Without a matching hash the download would take the file
  // for a local edit and leave it in place.
  engine_->stateStore().SetFileState("/run.sh", {sha256Hex("#!/bin/sh\necho v1\n"), 1, ""});
  putRemote("/run.sh", "#!/bin/sh\necho v2\n");
  ASSERT_TRUE(engine_->executor().downloadFile(remoteEntry(DiffDownload, "/run.sh")));
  EXPECT_EQ(readLocal("/run.sh"), "#!/bin/sh\necho v2\n");
  // 0754 is neither the 0644 of a newly created file nor 0755, so it can only come from the file
  // that was replaced.
  EXPECT_EQ(modeOf(localPath("/run.sh")), 0754);
}

TEST_F(TransferTest, BrokenOrCorruptedDownloadsLeaveTheOldFile) {
  const std::string v1(100000, 'o');
  // Same length as v1, so a wrong or partial result shows in the content and not just in the size.
  const std::string v2(100000, 'n');
  writeLocal("/big.bin", v1);
  // "then" is a marker, not a time: reading it back after the failures shows that the record was
  // not rewritten.
  engine_->stateStore().SetFileState("/big.bin", {sha256Hex(v1), 1, "then"});
  putRemote("/big.bin", v2);
  const DiffEntry e = remoteEntry(DiffDownload, "/big.bin");

  // Cuts the 100000-byte body after 1000 bytes. The fault is used up by one download, which is why
  // the last attempt succeeds without clearing anything.
  server_->faults().cutDownloadAfter(1000);
  EXPECT_FALSE(engine_->executor().downloadFile(e));
  EXPECT_EQ(readLocal("/big.bin"), v1);
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());

  server_->faults().corruptDownload();
  auto corrupt = engine_->executor().downloadFile(e);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().is(Errc::hash_mismatch));
  EXPECT_TRUE(corrupt.error().message().starts_with("hash mismatch for /big.bin: expected " +
                                                    sha256Hex(v2)));
  EXPECT_EQ(readLocal("/big.bin"), v1);
  EXPECT_TRUE(downloadTemps(syncDir_.path()).empty());
  EXPECT_EQ(engine_->stateStore().GetFileState("/big.bin")->Mtime, "then");

  ASSERT_TRUE(engine_->executor().downloadFile(e));
  EXPECT_EQ(readLocal("/big.bin"), v2);
}

TEST_F(TransferTest, DownloadNeverReplacesALocalEdit) {
  putRemote("/e.txt", "server v2");
  const DiffEntry e = remoteEntry(DiffDownload, "/e.txt");
  // Synced tree first, then the per-path record when the tree has no entry.
  engine_->stateStore().MarkSynced("/e.txt", NodeState{.Hash = sha256Hex("v1")});
  // The two records disagree on purpose. This one matches the local file and would let the
  // download through; the synced tree says "v1", so the refusal shows that the tree is asked
  // first.
  engine_->stateStore().SetFileState("/e.txt", {sha256Hex("user edit"), 1, ""});
  writeLocal("/e.txt", "user edit");
  auto r = engine_->executor().downloadFile(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/e.txt changed locally since it was last synced; left in place");
  EXPECT_EQ(readLocal("/e.txt"), "user edit");

  // With no record of either kind, an existing local file counts as the user's and stays.
  writeLocal("/f.txt", "never synced");
  putRemote("/f.txt", "server");
  EXPECT_FALSE(engine_->executor().downloadFile(remoteEntry(DiffDownload, "/f.txt")));
  EXPECT_EQ(readLocal("/f.txt"), "never synced");

  // Only the per-path record exists here, and it matches the file, so replacing it loses no edit.
  engine_->stateStore().SetFileState("/g.txt", {sha256Hex("g1"), 1, ""});
  writeLocal("/g.txt", "g1");
  putRemote("/g.txt", "g2");
  ASSERT_TRUE(engine_->executor().downloadFile(remoteEntry(DiffDownload, "/g.txt")));
  EXPECT_EQ(readLocal("/g.txt"), "g2");
}

TEST_F(TransferTest, NoTransferThroughALinkThatLeavesTheSyncDirectory) {
  testutil::TempDir outside;
  fs::create_directory_symlink(outside.path(), localPath("/docs"));
  putRemote("/docs/x.txt", "payload");
  DiffEntry down = remoteEntry(DiffDownload, "/docs/x.txt");
  auto r = engine_->executor().downloadFile(down);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path traversal detected: /docs/x.txt");
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  // The path is checked before anything is fetched, so the refusal costs no request.
  EXPECT_TRUE(requestsTo("/api/sync/download/").empty());

  outside.write("secret.txt", "private");
  // The file can be reached through the link and its hash is right, so the path check alone stops
  // the upload.
  DiffEntry up{.Action = DiffUpload, .Path = "/docs/secret.txt", .LocalHash = sha256Hex("private")};
  auto u = engine_->executor().uploadFile(up);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "path traversal detected: /docs/secret.txt");
  // The link itself is a valid sync path; what is refused is going through it. Extra leading
  // slashes stay below the sync directory, and "/" is the directory itself.
  EXPECT_EQ(engine_->executor().safeSyncPath("/docs").value(), localPath("/docs"));
  EXPECT_EQ(engine_->executor().safeSyncPath("//etc/passwd").value(), syncDir_ / "etc/passwd");
  EXPECT_EQ(engine_->executor().safeSyncPath("/").value(), syncDir_.path());
  // Refused by its form, though no /a exists: the first ".." returns to the sync directory and the
  // second climbs above it.
  EXPECT_EQ(engine_->executor().safeSyncPath("/a/../../x").error().message(),
            "path traversal detected: /a/../../x");
}

}  // namespace
}  // namespace quorvel
