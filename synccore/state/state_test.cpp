/*
 * Checks what the state store writes to disk and what a later store makes of it. Many cases fill a
 * StateStore in a temporary directory and open a second one on the same directory, as a restart
 * would; a kill is played by opening the second while the first still has unsaved changes. The
 * text of the state file is compared byte for byte, either with a literal or with a document built
 * separately and dumped by the shared JSON writer. Random states come from fixed seeds, so a
 * failing round can be repeated.
 */
#include "synccore/state/state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "synccore/state/state_file.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// These have the length of a SHA-256 in hex, the usual form of a hash. Other cases use short texts
// such as "ha", which the store must keep just as well.
const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');

std::string stateText(const TempDir& dir) {
  return dir.read(".quorvel/sync_state.json");
}

// Finds what a save left behind. The leading dot in the prefix keeps sync_state.json and the
// journal out of the result. The directory must exist, or the iterator throws.
std::vector<std::string> tempFiles(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir / ".quorvel")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".sync_state_")) out.push_back(name);
  }
  return out;
}

// Pins the exact text of the file: the order of the keys, the indentation, the escapes and which
// fields are left out when empty.
TEST(StateStoreTest, FileFormat) {
  TempDir dir;
  StateStore store(dir.path());
  store.SetLastEventID("ev<1>");
  // Added before "/B.txt" but written after it: paths are ordered by their bytes, and 'B' (0x42)
  // comes before 'a' (0x61).
  store.SetFileState("/a&b.txt",
                     FileState{.Hash = kHashA, .Version = 3, .Mtime = "2024-01-02T03:04:05+01:00"});
  // A file record writes all its fields, even an empty hash and mtime, whereas a tree record
  // leaves out an empty mtime and a false is_dir, as "/x" below shows.
  store.SetFileState("/B.txt", FileState{.Hash = "", .Version = -1, .Mtime = ""});
  store.SetFolderMerkleHash("f2", "h2");
  store.SetFolderMerkleHash("f1", "h1");
  store.SetRemoteState("/x", NodeState{.Hash = kHashB, .Size = 10, .Version = 7});
  store.SetLocalState("/docs",
                      NodeState{.Hash = "", .Size = 0, .Version = 0, .Mtime = "m", .IsDir = true});
  store.EnsureThreeTrees();  // the synced tree stays empty and is left out
  ASSERT_TRUE(store.Save());

  // The raw string is closed and opened again around each hash so that the constants can be
  // spliced in. Its line breaks and spaces are part of the expected text.
  const std::string want = R"({
  "last_event_id": "ev\u003c1\u003e",
  "files": {
    "/B.txt": {
      "hash": "",
      "version": -1,
      "mtime": ""
    },
    "/a\u0026b.txt": {
      "hash": ")" + kHashA +
                           R"(",
      "version": 3,
      "mtime": "2024-01-02T03:04:05+01:00"
    }
  },
  "folder_merkle_hashes": {
    "f1": "h1",
    "f2": "h2"
  },
  "remote_tree": {
    "/x": {
      "hash": ")" + kHashB +
                           R"(",
      "size": 10,
      "version": 7
    }
  },
  "local_tree": {
    "/docs": {
      "hash": "",
      "size": 0,
      "version": 0,
      "mtime": "m",
      "is_dir": true
    }
  }
})";
  EXPECT_EQ(stateText(dir), want);

  struct stat st;
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tempFiles(dir).empty());

  // The escaped key reads back as the original text.
  StateStore again(dir.path());
  ASSERT_TRUE(again.Load());
  ASSERT_TRUE(again.GetFileState("/a&b.txt").has_value());
  EXPECT_EQ(again.GetFileState("/a&b.txt")->Version, 3);
  EXPECT_EQ(again.GetLastEventID(), "ev<1>");
}

// A missing state file, even a missing directory, is a fresh start and not an error.
TEST(StateStoreTest, FreshStoreWithoutFile) {
  TempDir dir;
  StateStore store(dir / "sync");
  EXPECT_EQ(store.path(), dir / "sync/.quorvel/sync_state.json");
  ASSERT_TRUE(store.Load());
  EXPECT_FALSE(store.GetSyncedState("/a").has_value());
  EXPECT_TRUE(store.AllSyncedFiles().empty());
  EXPECT_TRUE(store.GetFolderMerkleHashes().empty());
  // No migration ran: the trees are still absent.
  EXPECT_FALSE(store.Snapshot().SyncedTree.has_value());

  store.EnsureThreeTrees();
  ASSERT_TRUE(store.Save());  // creates the missing directories
  // The three trees are present now but empty, so they leave no trace; last_event_id and files are
  // written even when empty.
  EXPECT_EQ(readFile(store.path()).value(), "{\n  \"last_event_id\": \"\",\n  \"files\": {}\n}");
}

// A tree missing from the file is filled from the file records, while one that is present stays as
// it is, even when empty.
TEST(StateStoreTest, LoadMigratesOnlyAbsentTrees) {
  TempDir dir;
  // Unknown keys are passed over, however deep, even when they hold keys
  // that mean something one level up; null counts as missing.
  dir.write(".quorvel/sync_state.json", R"({"last_event_id": "e", "unknown": [1, {"files": 2}],
    "extra": {"files": {"/x": {"hash": "hx"}}},
    "files": {"/a": {"hash": "ha", "meta": {"hash": "no", "list": [{}]}, "version": 2, "mtime": "ma"},
              "/b": {"hash": "hb", "version": 5, "mtime": "mb", "size": 7, "is_dir": true},
              "/n": null},
    "folder_merkle_hashes": null,
    "synced_tree": {}})");
  StateStore store(dir.path());
  ASSERT_TRUE(store.Load());
  const SyncState s = store.Snapshot();
  EXPECT_EQ(s.LastEventID, "e");
  // File records have no size or directory flag, so the 7 and the true given for "/b" are passed
  // over and the migrated nodes have Size 0 and no IsDir. "/n" is null and gives no record.
  const NodeStateMap want{{"/a", {.Hash = "ha", .Size = 0, .Version = 2, .Mtime = "ma"}},
                          {"/b", {.Hash = "hb", .Size = 0, .Version = 5, .Mtime = "mb"}}};
  EXPECT_EQ(s.RemoteTree, want);
  EXPECT_EQ(s.LocalTree, want);
  // The file has "synced_tree": {}, so this tree counts as present and was not migrated.
  ASSERT_TRUE(s.SyncedTree.has_value());
  EXPECT_TRUE(s.SyncedTree->empty());
  EXPECT_FALSE(s.FolderMerkleHashes.has_value());
}

TEST(StateStoreTest, MarkSyncedAndDeleteRoundTrip) {
  TempDir dir;
  StateStore store(dir.path());
  const NodeState node{.Hash = kHashA, .Size = 42, .Version = 9, .Mtime = "t"};
  store.MarkSynced("/docs/a.txt", node);
  ASSERT_TRUE(store.Save());

  StateStore loaded(dir.path());
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.GetRemoteState("/docs/a.txt"), node);
  EXPECT_EQ(loaded.GetLocalState("/docs/a.txt"), node);
  EXPECT_EQ(loaded.GetSyncedState("/docs/a.txt"), node);
  // MarkSynced fills the file record as well, which has no place for the size of 42.
  EXPECT_EQ(loaded.GetFileState("/docs/a.txt"),
            (FileState{.Hash = kHashA, .Version = 9, .Mtime = "t"}));
  EXPECT_EQ(loaded.Snapshot(), store.Snapshot());

  loaded.DeleteFromAllTrees("/docs/a.txt");
  ASSERT_TRUE(loaded.Save());
  // With the only path gone the file looks like that of a fresh store.
  EXPECT_EQ(stateText(dir), "{\n  \"last_event_id\": \"\",\n  \"files\": {}\n}");
  StateStore empty(dir.path());
  ASSERT_TRUE(empty.Load());
  const SyncState s = empty.Snapshot();
  // The file just read names no tree, so each one was migrated from the empty file records:
  // present, with nothing in it.
  ASSERT_TRUE(s.RemoteTree && s.LocalTree && s.SyncedTree);
  EXPECT_TRUE(s.RemoteTree->empty() && s.LocalTree->empty() && s.SyncedTree->empty());
}

// Load merges the file into what memory holds: records of other paths and values whose keys the
// file lacks survive.
TEST(StateStoreTest, LoadExtendsMemoryAndKeepsMissingKeys) {
  TempDir dir;
  dir.write(".quorvel/sync_state.json",
            R"({"files": {"/b": {"hash": "hb"}}, "local_tree": {"/b": {"hash": "hb"}}})");
  StateStore store(dir.path());
  store.SetLastEventID("kept");
  store.SetFileState("/a", FileState{.Hash = "ha"});
  store.SetFileState("/b", FileState{.Hash = "old", .Version = 4, .Mtime = "m"});
  store.SetLocalState("/a", NodeState{.Hash = "ha"});
  ASSERT_TRUE(store.Load());
  const SyncState s = store.Snapshot();
  // The file has no last_event_id, and a missing key does not reset the value.
  EXPECT_EQ(s.LastEventID, "kept");
  EXPECT_EQ(s.Files.at("/a").Hash, "ha");
  // An entry in the file replaces the whole record, not single fields.
  EXPECT_EQ(s.Files.at("/b"), (FileState{.Hash = "hb"}));
  // "/a" comes from memory and "/b" from the file.
  EXPECT_EQ(s.LocalTree->size(), 2u);
  EXPECT_EQ(s.SyncedTree->size(), 2u);  // migrated from both files
}

// Two classes of error: text that is not one JSON object changes nothing, while a value of the
// wrong type is reported but the readable rest is still taken over.
TEST(StateStoreTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* text;
    bool takesOver;  // whether "/ok" from the file is taken over
  };
  // The first text lacks its last closing brace. Among the type errors the bad value stands before
  // "/ok" in some rows and after it in others, so reading must go on past it. The number in "out
  // of range" is one more than INT64_MAX.
  const Case cases[] = {
      {"syntax", R"({"files": {"/ok": {"hash": "h"}})", false},
      {"trailing data", R"({"files": {"/ok": {"hash": "h"}}} x)", false},
      {"not an object", R"([1])", false},
      {"wrong type in an entry",
       R"({"files": {"/ok": {"hash": "h"}, "/bad": {"hash": "x", "version": "1"}}})", true},
      {"fraction", R"({"files": {"/ok": {"hash": "h"}, "/bad": {"version": 1.5}}})", true},
      {"wrong type of a map", R"({"files": {"/ok": {"hash": "h"}}, "remote_tree": "x"})", true},
      {"wrong type of a field", R"({"last_event_id": 5, "files": {"/ok": {"hash": "h"}}})", true},
      {"out of range",
       R"({"files": {"/ok": {"hash": "h"}, "/big": {"version": 9223372036854775808}}})", true},
      {"wrong type of a record", R"({"files": {"/bad": [], "/ok": {"hash": "h"}}})", true},
      {"wrong type of a folder hash",
       R"({"folder_merkle_hashes": {"f": {}}, "files": {"/ok": {}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(".quorvel/sync_state.json", c.text);
    StateStore store(dir.path());
    EXPECT_FALSE(store.Load());
    const SyncState s = store.Snapshot();
    EXPECT_EQ(s.Files.contains("/ok"), c.takesOver);
    // No migration after an error.
    EXPECT_FALSE(s.RemoteTree || s.LocalTree || s.SyncedTree);
  }
}

// Both records are wrong, but only the first is reported: the message speaks of the string in "/a"
// and not of the boolean in "/b". It goes from the outer field through the key to the inner field.
TEST(StateStoreTest, LoadErrorNamesWhereTheValueIs) {
  TempDir dir;
  dir.write(".quorvel/sync_state.json",
            R"({"files": {"/a": {"version": "1"}, "/b": {"version": true}}})");
  auto r = StateStore(dir.path()).Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "json: field \"files\": key \"/a\": json: field \"version\": json: cannot decode "
            "string into integer");
}

// A failed read must not pass for a missing file, which would succeed and migrate the trees.
TEST(StateStoreTest, UnreadableFileLeavesMemoryUnchanged) {
  TempDir dir;
  fs::create_directories(dir / ".quorvel/sync_state.json");  // a directory cannot be read as a file
  StateStore store(dir.path());
  store.SetFileState("/a", FileState{.Hash = "ha"});
  auto r = store.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::is_a_directory)) << r.error().message();
  const SyncState s = store.Snapshot();
  // Only the record set before Load is there.
  EXPECT_EQ(s.Files.size(), 1u);
  EXPECT_FALSE(s.RemoteTree.has_value());
}

// Nothing changes between the two saves, so the second must write the file again even though the
// store has no new changes. The journal went with the directory as well.
TEST(StateStoreTest, SaveRecreatesDeletedDirectory) {
  TempDir dir;
  StateStore store(dir.path());
  store.SetFileState("/a", FileState{.Hash = "ha"});
  ASSERT_TRUE(store.Save());
  fs::remove_all(dir / ".quorvel");
  ASSERT_TRUE(store.Save());
  StateStore loaded(dir.path());
  ASSERT_TRUE(loaded.Load());
  EXPECT_TRUE(loaded.GetFileState("/a").has_value());
}

// Runs fn with writes limited to `bytes` per file; a longer write fails with
// EFBIG instead of killing the process. Works as root, unlike permissions.
template <class F>
void withFileSizeLimit(rlim_t bytes, F fn) {
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
  // EFBIG and the code under test sees the error.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard one stays, so that a process without privileges can
  // raise the soft limit again afterwards.
  rlimit limited{bytes, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // A failed ASSERT inside fn returns from fn alone, so the old limit and handler are still
  // restored.
  fn();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
}

TEST(StateStoreTest, FailedSaveKeepsPreviousFile) {
  TempDir dir;
  StateStore store(dir.path());
  store.SetFileState("/a", FileState{.Hash = "ha"});
  ASSERT_TRUE(store.Save());
  const std::string before = stateText(dir);

  // Fifty records with 64-digit hashes need far more than the 10 extra bytes allowed below, so the
  // new text cannot fit.
  for (int i = 0; i < 50; ++i)
    store.SetFileState(fmt::format("/f{}", i), FileState{.Hash = kHashA});
  // Must come before the limit, which holds for each file the process writes, the journal
  // included.
  store.MarkSynced("/t", NodeState{.Hash = kHashB});
  withFileSizeLimit(before.size() + 10, [&] {
    auto r = store.Save();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::file_too_large)) << r.error().message();
  });
  // A save that fails must leave the old file whole and no temporary file beside it.
  EXPECT_EQ(stateText(dir), before);
  EXPECT_TRUE(tempFiles(dir).empty());
  // The journal still holds what the file lacks.
  StateStore reloaded(dir.path());
  ASSERT_TRUE(reloaded.Load());
  // Only "/t" is looked for: SetFileState writes no journal line, so the "/f" records were in
  // memory alone.
  EXPECT_TRUE(reloaded.GetSyncedState("/t").has_value());
}

// Transfers finished after the last save count as synced when the state is
// loaded again, with or without a state file, until a save takes them in.
TEST(StateStoreTest, TransfersSinceTheLastSaveSurviveAKill) {
  // Without a save the state has to come from the journal alone; with one, the journal's lines are
  // laid over the snapshot.
  for (const bool savedBefore : {true, false}) {
    SCOPED_TRACE(savedBefore ? "after a save" : "no state file");
    TempDir dir;
    StateStore store(dir.path());
    store.MarkSynced("/old.txt", NodeState{.Hash = kHashB, .Version = 1});
    if (savedBefore) {
      ASSERT_TRUE(store.Save());
    }

    // "/docs/a.txt" is marked twice, with version 1 and then version 2. Replay in order has to end
    // with the second.
    store.MarkSynced("/docs/a.txt", NodeState{.Hash = kHashA, .Version = 1, .Mtime = "m1"});
    store.MarkSynced("/b.txt", NodeState{.Hash = kHashA, .Version = 4});
    store.MarkSynced("/docs/a.txt", NodeState{.Hash = kHashB, .Version = 2, .Mtime = "m2"});
    // A kill in the middle of an append leaves a torn last line.
    ASSERT_TRUE(appendToFile(dir / ".quorvel/sync_state.journal", R"({"path":"/c.txt","ha)", 0600));

    // The first store is still open and unsaved, so nothing it might do on a stop can help the
    // reload.
    StateStore killed(dir.path());
    ASSERT_TRUE(killed.Load());
    const NodeState a{.Hash = kHashB, .Version = 2, .Mtime = "m2"};
    EXPECT_EQ(killed.GetSyncedState("/docs/a.txt"), a);
    EXPECT_EQ(killed.GetLocalState("/docs/a.txt"), a);
    EXPECT_EQ(killed.GetRemoteState("/docs/a.txt"), a);
    EXPECT_EQ(killed.GetFileState("/docs/a.txt"),
              (FileState{.Hash = kHashB, .Version = 2, .Mtime = "m2"}));
    EXPECT_EQ(killed.GetSyncedState("/b.txt"), (NodeState{.Hash = kHashA, .Version = 4}));
    // The torn line had a path but no complete hash, and must not give a record.
    EXPECT_FALSE(killed.GetSyncedState("/c.txt").has_value());
    EXPECT_TRUE(killed.GetSyncedState("/old.txt").has_value());

    ASSERT_TRUE(killed.Save());
    EXPECT_FALSE(killed.JournalPending());
    StateStore again(dir.path());
    ASSERT_TRUE(again.Load());
    // The save took the replayed transfers in, so this load must give the same state.
    EXPECT_EQ(again.Snapshot(), killed.Snapshot());
  }
}

// An upload sent and never answered stays noted, across saves and
// reloads, until its path is recorded as synced or the notes are taken.
TEST(StateStoreTest, UnconfirmedUploadsLastUntilRecordedOrTaken) {
  TempDir dir;
  StateStore store(dir.path());
  // "/a.txt" is noted twice and the later hash counts; the note of "/b.txt" is dropped by
  // MarkSynced. That leaves one note, "/a.txt" with kHashB.
  store.NoteUploadSent("/a.txt", kHashA);
  store.NoteUploadSent("/b.txt", kHashA);
  store.NoteUploadSent("/a.txt", kHashB);
  store.MarkSynced("/b.txt", NodeState{.Hash = kHashA, .Version = 1});
  const std::map<std::string, std::string> want{{"/a.txt", kHashB}};

  StateStore killed(dir.path());  // from the journal alone
  ASSERT_TRUE(killed.Load());
  // The state file has no field for the notes, so this save has to carry them over into the new
  // journal.
  ASSERT_TRUE(killed.Save());
  StateStore saved(dir.path());  // from the state file and the journal written again
  ASSERT_TRUE(saved.Load());
  EXPECT_TRUE(saved.GetSyncedState("/b.txt").has_value());
  // An upload without an answer is only noted; it must not count as synced.
  EXPECT_FALSE(saved.GetSyncedState("/a.txt").has_value());
  EXPECT_EQ(saved.TakeUnconfirmedUploads(), want);
  EXPECT_TRUE(saved.TakeUnconfirmedUploads().empty());

  ASSERT_TRUE(saved.Save());
  StateStore reloaded(dir.path());  // the notes were taken: none comes back
  ASSERT_TRUE(reloaded.Load());
  EXPECT_TRUE(reloaded.TakeUnconfirmedUploads().empty());
  // The first store has its own notes in memory, which taking them from another store does not
  // touch.
  EXPECT_EQ(store.TakeUnconfirmedUploads(), want);
}

// A file cannot be renamed over a directory, so the save fails only at its last step, with the
// temporary file already written. That file must be removed.
TEST(StateStoreTest, FailedRenameKeepsNoTemporaryFile) {
  TempDir dir;
  dir.write(".quorvel/sync_state.json/occupied", "x");  // the target is a non-empty directory
  StateStore store(dir.path());
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(dir.read(".quorvel/sync_state.json/occupied"), "x");
  EXPECT_TRUE(tempFiles(dir).empty());
}

// Random states with awkward text, written by the store and by the shared
// JSON writer from an independently built document: the bytes must agree,
// and what is written must read back as the same state.
std::string randomText(std::mt19937& rng, bool validUtf8) {
  static const std::vector<std::string> pieces = {
      "a",    "Z", "/",    " ", "<",     ">", "&", "\"", "\\", "\n", "\t", std::string(1, '\x01'),
      "\x7f", "é", "日本", "😀", "\u2028"};
  // Drawn only when validUtf8 is false. Text with such bytes is compared as written but not read
  // back, as it need not come back the same.
  static const std::vector<std::string> invalid = {"\xff", "\xc3", "\xe6\x97", "\xed\xa0\x80"};
  std::string s;
  // From none to five pieces, so empty texts occur too.
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    if (!validUtf8 && rng() % 5 == 0) {
      s += invalid[rng() % invalid.size()];
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

SyncState randomState(std::mt19937& rng, bool validUtf8) {
  // Every draw comes from the one generator, so adding or moving a draw changes all the states
  // after it.
  auto text = [&] { return randomText(rng, validUtf8); };
  auto number = [&] {
    // rng() gives 32 bits, so the difference runs from -2147483648 to 2147483647; half of the
    // numbers are then moved far beyond 32 bits. The sum cannot overflow.
    return static_cast<int64_t>(rng()) - (1ll << 31) + (rng() % 2 ? INT64_MAX / 3 : 0);
  };
  // Hashes and times of the usual forms too, which are kept packed.
  auto hash = [&] { return rng() % 2 ? sha256Hex(std::to_string(rng() % 4)) : text(); };
  auto time = [&] {
    return rng() % 2 ? "2024-01-02T03:04:0" + std::to_string(rng() % 3) + "Z" : text();
  };
  // Few paths and values, so that records of one path often agree.
  std::vector<std::string> paths;
  // The texts may be empty or equal, so there can be fewer than four different paths, "/" among
  // them.
  for (int i = 0; i < 4; ++i) paths.push_back("/" + text());
  std::optional<NodeState> last;
  // Gives the previous node again about half the time, so that the same path can have equal
  // records in two trees.
  auto node = [&] {
    if (!last || rng() % 2) {
      last = NodeState{hash(), number(), number(), rng() % 2 ? time() : "", rng() % 2 == 0};
    }
    return *last;
  };
  SyncState s;
  s.LastEventID = text();
  for (int i = rng() % 4; i > 0; --i) {
    if (last && rng() % 2) {
      s.Files[paths[rng() % 4]] = FileState{last->Hash, last->Version, last->Mtime};
    } else {
      s.Files[paths[rng() % 4]] = FileState{hash(), number(), time()};
    }
  }
  if (rng() % 2) {
    s.FolderMerkleHashes.emplace();
    for (int i = rng() % 3; i > 0; --i) (*s.FolderMerkleHashes)[text()] = hash();
  }
  // A third of the trees stay absent, and one made present may get no entries, so absent, empty
  // and filled trees all occur.
  for (auto* tree : {&s.RemoteTree, &s.LocalTree, &s.SyncedTree}) {
    if (rng() % 3 == 0) continue;
    tree->emplace();
    for (int i = rng() % 4; i > 0; --i) (**tree)[paths[rng() % 4]] = node();
  }
  return s;
}

// Builds the expected document without the store's own writer. OrderedJson keeps keys as they are
// added, so the order of the statements here is the order of the keys in the file.
OrderedJson documentOf(const SyncState& s) {
  auto node = [](const NodeState& n) {
    OrderedJson j = {{"hash", n.Hash}, {"size", n.Size}, {"version", n.Version}};
    if (!n.Mtime.empty()) j["mtime"] = n.Mtime;
    if (n.IsDir) j["is_dir"] = true;
    return j;
  };
  OrderedJson doc = {{"last_event_id", s.LastEventID}, {"files", OrderedJson::object()}};
  for (const auto& [k, f] : s.Files) {
    doc["files"][k] = {{"hash", f.Hash}, {"version", f.Version}, {"mtime", f.Mtime}};
  }
  // Indexing doc creates the key, so empty maps must be skipped for the key to be left out, as the
  // store does.
  if (s.FolderMerkleHashes && !s.FolderMerkleHashes->empty()) {
    for (const auto& [k, h] : *s.FolderMerkleHashes) doc["folder_merkle_hashes"][k] = h;
  }
  const std::pair<const char*, const std::optional<NodeStateMap>*> trees[] = {
      {"remote_tree", &s.RemoteTree}, {"local_tree", &s.LocalTree}, {"synced_tree", &s.SyncedTree}};
  for (const auto& [key, tree] : trees) {
    if (!*tree || (*tree)->empty()) continue;
    for (const auto& [k, n] : **tree) doc[key][k] = node(n);
  }
  return doc;
}

TEST(StateStoreTest, EncodingMatchesSharedJsonWriterAndReadsBack) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Even rounds use valid text and go on to the read-back; odd ones stop after the comparison of
    // the bytes.
    const bool valid = round % 2 == 0;
    const SyncState s = randomState(rng, valid);
    const std::string text = encodeSyncState(s);
    ASSERT_EQ(text, json::dumpIndented(documentOf(s)));
    // Handed on in pieces of any size, the text is the same.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      std::string pieces;
      TextSink sink(piece, [&](std::string_view p) -> Result<> {
        pieces += p;
        return {};
      });
      ASSERT_TRUE(writeStateText(toStoredState(s), sink));
      ASSERT_EQ(pieces, text) << "in pieces of " << piece;
    }
    if (!valid) continue;

    SyncState back;
    ASSERT_TRUE(decodeSyncStateInto(text, back)) << text;
    // The text leaves out empty trees and an empty folder map, so they come back as absent, and
    // the expected state is adjusted to that. The decoder does not migrate; that is part of Load.
    SyncState want = s;
    for (auto* tree : {&want.RemoteTree, &want.LocalTree, &want.SyncedTree}) {
      if (*tree && (*tree)->empty()) tree->reset();
    }
    if (want.FolderMerkleHashes && want.FolderMerkleHashes->empty())
      want.FolderMerkleHashes.reset();
    EXPECT_EQ(back, want) << text;
    // Pieces this small cut through escapes, numbers and characters of several bytes, so the
    // reader has to carry unfinished tokens over from one piece to the next.
    for (size_t piece : {size_t{1}, size_t{5}}) {
      StoredState stored;
      TextSource source(text, piece);
      ASSERT_TRUE(readStateText(source, stored));
      EXPECT_EQ(toSyncState(stored), want) << "in pieces of " << piece;
    }
  }
}

// A state of many snapshot pieces, with paths that need escaping and paths
// longer than the ends of pieces, written and read by the store.
TEST(StateStoreTest, LargeStateIsSavedAndLoadedInPieces) {
  TempDir dir;
  StateStore store(dir.path());
  for (int i = 0; i < 6000; ++i) {
    const std::string path =
        fmt::format("/dir{}/名前 <{}> & \"{}\"{}", i % 17, i, i, std::string(i % 300, 'x'));
    const NodeState node{.Hash = sha256Hex(path),
                         .Size = i,
                         .Version = i % 5,
                         .Mtime = i % 3 ? "2025-03-16T22:33:45+01:00" : "",
                         .IsDir = i % 11 == 0};
    store.MarkSynced(path, node);
    // The different intervals make the records of one path disagree in different ways: path 35 has
    // its own local and file records, path 13 only lacks the remote one, and path 0 has all three
    // changes.
    if (i % 7 == 0) store.SetLocalState(path, NodeState{.Hash = kHashA, .Size = 1});
    if (i % 5 == 0) store.SetFileState(path, FileState{.Hash = kHashB, .Version = 9});
    if (i % 13 == 0) store.DeleteRemoteState(path);
  }
  store.SetFolderMerkleHash("folder<1>", kHashA);
  ASSERT_TRUE(store.Save());

  const std::string text = stateText(dir);
  // More than 3 MiB, so that the text cannot pass through in a single small piece.
  EXPECT_GT(text.size(), size_t{3} << 20);
  EXPECT_EQ(text, json::dumpIndented(documentOf(store.Snapshot())));
  // The journal's mark names the snapshot hashed as it was written.
  const auto journal = decodeStateJournal(dir.read(".quorvel/sync_state.journal"));
  ASSERT_FALSE(journal.empty());
  // Nothing was changed after the save, so its mark is still the last line.
  EXPECT_EQ(journal.back().kind, JournalEntry::Kind::Mark);
  EXPECT_EQ(journal.back().Hash, sha256Hex(text));

  StateStore loaded(dir.path());
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.Snapshot(), store.Snapshot());
  NodeStateMap walked;
  loaded.ForEachSynced([&](const std::string& path, const NodeState& node) {
    // The insertion fails if a path is visited twice, so the walk must give each path once.
    EXPECT_TRUE(walked.emplace(path, node).second);
  });
  EXPECT_EQ(walked, store.AllSyncedFiles());
  EXPECT_EQ(loaded.SyncedCount(), walked.size());

  // A syntax error after many pieces takes nothing over; a byte order mark
  // in front is passed over.
  std::string broken = text;
  // Replaces the final closing brace, so the error shows only at the very last byte, when all the
  // records have already been read.
  broken.back() = ']';
  SyncState into{.LastEventID = "kept"};
  auto r = decodeSyncStateInto(broken, into);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::damaged)) << r.error().message();
  // The value set beforehand is still there and nothing was added to it.
  EXPECT_EQ(into, SyncState{.LastEventID = "kept"});
  SyncState marked;
  ASSERT_TRUE(decodeSyncStateInto("\xEF\xBB\xBF" + text, marked));
  EXPECT_EQ(marked, store.Snapshot());
}

// Four threads each work on ten paths of their own and all write "/shared", with saves in between.
// The threads only set flags and counters, which are checked after they have been joined.
TEST(StateStoreTest, ConcurrentUse) {
  TempDir dir;
  StateStore store(dir.path());
  std::atomic<bool> torn{false};
  std::atomic<int> saveErrors{0};
  constexpr int kThreads = 4, kRounds = 300;

  auto worker = [&](int id) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string own = fmt::format("/t{}/f{}", id, i % 10);
      const std::string hash = fmt::format("h{}-{}", id, i);
      store.SetFileState(own, FileState{.Hash = hash, .Version = i});
      store.SetRemoteState(own, NodeState{.Hash = hash});
      store.SetLocalState(own, NodeState{.Hash = hash});
      // Must come before the Snapshot below, whose at("/shared") throws when the path is missing.
      // No thread deletes that path, so it is there from this call on.
      store.MarkSynced("/shared", NodeState{.Hash = hash, .Version = i});
      store.SetFolderMerkleHash(fmt::format("folder{}", id), hash);
      // Called again and again on trees that hold records, which it must not clear.
      store.EnsureThreeTrees();
      (void)store.GetFileState(own);
      (void)store.GetRemoteState("/shared");
      (void)store.GetFolderMerkleHashes();
      (void)store.AllSyncedFiles();
      store.SetLastEventID(hash);
      (void)store.GetLastEventID();
      if (i % 3 == 0) store.DeleteFromAllTrees(own);
      // Each thread saves six times, in rounds 0, 50, 100, 150, 200 and 250, while the others go
      // on changing the state.
      if (i % 50 == 0 && !store.Save()) ++saveErrors;
      // MarkSynced changes all trees at once, so a reader never sees them apart.
      const SyncState s = store.Snapshot();
      const std::string synced = s.SyncedTree->at("/shared").Hash;
      if (s.RemoteTree->at("/shared").Hash != synced || s.LocalTree->at("/shared").Hash != synced ||
          s.Files.at("/shared").Hash != synced) {
        torn = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();

  EXPECT_FALSE(torn);
  EXPECT_EQ(saveErrors, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Round kRounds-1 wrote f9 last and (299 % 3 != 0) did not delete it.
    const auto f = store.GetFileState(fmt::format("/t{}/f9", t));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Hash, fmt::format("h{}-{}", t, kRounds - 1));
  }
  ASSERT_TRUE(store.Save());
  StateStore loaded(dir.path());
  ASSERT_TRUE(loaded.Load());
  // With all the threads done, a last save must hold exactly what memory holds, whatever the saves
  // during the run caught.
  EXPECT_EQ(loaded.Snapshot(), store.Snapshot());
  EXPECT_TRUE(tempFiles(dir).empty());
}

}  // namespace
}  // namespace quorvel
