// The journal and the snapshots: what a kill or a damaged file leaves.
#include "synccore/state/state_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <ranges>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "synccore/state/state.h"
#include "synccore/testing/state_references.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');
const std::string kHashC = std::string(64, 'c');

// Changes of every kind the journal takes, in an order where later ones
// undo earlier ones.
const std::vector<std::function<void(StateStore&)>> kChanges = {
    [](StateStore& s) { s.MarkSynced("/a", {.Hash = kHashA, .Size = 3, .Version = 1}); },
    [](StateStore& s) { s.NoteUploadSent("/b", kHashB); },
    [](StateStore& s) { s.MarkSynced("/b", {.Hash = kHashB, .Version = 2, .Mtime = "m"}); },
    [](StateStore& s) { s.SetRemoteState("/a", {.Hash = kHashC, .Version = 2}); },
    [](StateStore& s) { s.NoteUploadSent("/c", kHashC); },
    [](StateStore& s) { s.DeleteRemoteState("/a"); },
    [](StateStore& s) { s.DeleteFromAllTrees("/b"); },
    [](StateStore& s) { s.MarkSynced("/d", {.Hash = kHashC, .Version = 7, .Mtime = "t"}); },
};

struct Remembered {
  SyncState state;
  std::map<std::string, std::string> unconfirmed;
  bool operator==(const Remembered&) const = default;
  friend void PrintTo(const Remembered& r, std::ostream* os) {
    *os << encodeSyncState(r.state);
    for (const auto& [path, hash] : r.unconfirmed) *os << "\nunconfirmed " << path;
  }
};

Remembered remembered(StateStore& store) {
  Remembered r{.state = store.Snapshot(), .unconfirmed = store.TakeUnconfirmedUploads()};
  // The local tree holds observations of the disk, which are not kept.
  r.state.LocalTree.reset();
  return r;
}

Remembered loaded(const TempDir& dir) {
  StateStore store(dir.path());
  EXPECT_TRUE(store.Load());
  EXPECT_FALSE(store.stateLost());
  return remembered(store);
}

// A kill may cut the journal anywhere: what was appended before the cut
// comes back, line for line, and nothing of a line cut short.
TEST(StateJournalTest, AJournalCutAtAnyByteGivesBackEveryWholeLine) {
  for (const bool savedFirst : {false, true}) {
    SCOPED_TRACE(savedFirst ? "after a snapshot" : "journal only");
    TempDir dir;
    StateStore store(dir.path());
    store.MarkSynced("/base", {.Hash = kHashA});
    if (savedFirst) {
      ASSERT_TRUE(store.Save());
    }
    const std::string journalPath = dir / ".quorvel/sync_state.journal";
    const size_t start = readFile(journalPath).value_or("").size();
    // The state after each change, with the journal's length then.
    StateStore mirror(dir.path() + "/mirror");
    mirror.MarkSynced("/base", {.Hash = kHashA});
    std::vector<std::pair<size_t, Remembered>> after;
    after.emplace_back(start, remembered(mirror));
    for (const auto& change : kChanges) {
      change(store);
      change(mirror);
      SyncState s = mirror.Snapshot();
      s.LocalTree.reset();
      after.emplace_back(readFile(journalPath).value().size(), Remembered{s, {}});
    }
    const std::string journal = readFile(journalPath).value();
    for (size_t cut = start; cut <= journal.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_TRUE(writeFile(journalPath, journal.substr(0, cut), 0600));
      // A line is whole once every byte but its newline is there.
      size_t whole = 0;
      while (whole + 1 < after.size() && after[whole + 1].first - 1 <= cut) ++whole;
      Remembered got = loaded(dir);
      Remembered want = after[whole].second;
      got.unconfirmed.clear();
      EXPECT_EQ(got, want);
    }
  }
}

// The snapshot before the current one and the journal since it give back a
// current snapshot that was cut short, garbled or removed.
TEST(StateJournalTest, ADamagedSnapshotIsRebuiltFromThePreviousOne) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> damages = {
      {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"emptied", [](const std::string& p) { fs::resize_file(p, 0); }},
      {"garbled", [](const std::string& p) { ASSERT_TRUE(writeFile(p, "{\"files\": x", 0600)); }},
      {"removed", [](const std::string& p) { fs::remove(p); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempDir dir;
    StateStore store(dir.path());
    for (size_t i = 0; i < kChanges.size(); ++i) {
      kChanges[i](store);
      if (i == 2 || i == 5) {
        ASSERT_TRUE(store.Save());  // two snapshots: the current and the previous one
      }
    }
    const Remembered want = remembered(store);
    ASSERT_TRUE(fs::exists(dir / ".quorvel/sync_state.prev.json"));
    damage(dir / ".quorvel/sync_state.json");

    StateStore rebuilt(dir.path());
    ASSERT_TRUE(rebuilt.Load());
    EXPECT_TRUE(rebuilt.RebuiltFrom());
    EXPECT_FALSE(rebuilt.stateLost());
    // A sound snapshot is written at the next save, and the damaged one is
    // not kept as the previous one.
    EXPECT_TRUE(rebuilt.JournalPending());
    ASSERT_TRUE(rebuilt.Save());
    EXPECT_EQ(loaded(dir), want);
    ASSERT_TRUE(rebuilt.Save());
    fs::remove(dir / ".quorvel/sync_state.json");
    EXPECT_EQ(loaded(dir), want);
  }
}

TEST(StateJournalTest, WithBothSnapshotsDamagedTheStateIsLost) {
  TempDir dir;
  StateStore store(dir.path());
  store.MarkSynced("/a", {.Hash = kHashA});
  ASSERT_TRUE(store.Save());
  store.MarkSynced("/b", {.Hash = kHashB});
  ASSERT_TRUE(store.Save());
  store.NoteUploadSent("/c", kHashC);
  fs::resize_file(dir / ".quorvel/sync_state.json", 10);
  fs::resize_file(dir / ".quorvel/sync_state.prev.json", 10);

  StateStore lost(dir.path());
  auto r = lost.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::damaged)) << r.error().message();
  EXPECT_TRUE(lost.stateLost());
  EXPECT_TRUE(lost.AllSyncedFiles().empty());
  // The notes of unanswered uploads do not depend on any snapshot.
  EXPECT_EQ(lost.TakeUnconfirmedUploads(), (std::map<std::string, std::string>{{"/c", kHashC}}));
  lost.ClearStateLost();
  EXPECT_FALSE(lost.stateLost());
}

// Whichever one file of the state is damaged, after one save or more and
// with changes since the last save or none (a stop), the state comes back
// whole: from the snapshot, or from the one before it (the empty state
// before the first) and the journal, checked against the checksums.
TEST(StateJournalTest, OneDamagedFileNeverLosesTheState) {
  const auto cut = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  // Garbage in the middle that still reads as a state: one hash changed.
  const auto garble = [](const std::string& p) {
    std::string text = readFile(p).value();
    const size_t at = text.find(kHashA);
    ASSERT_NE(at, std::string::npos);
    text[at + 32] = 'f';
    ASSERT_TRUE(writeFile(p, text, 0600));
  };
  const auto garbleBadly = [](const std::string& p) {
    std::string text = readFile(p).value();
    text.replace(text.size() / 2, 8, "\x00\x7f{]:,\"\n");
    ASSERT_TRUE(writeFile(p, text, 0600));
  };
  const auto remove = [](const std::string& p) { fs::remove(p); };
  struct Damage {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> apply;
    bool afterStopOnly;  // what the journal alone holds is lost with it
  };
  const std::vector<Damage> damages = {
      {"snapshot cut", "sync_state.json", cut, false},
      {"snapshot garbled, still readable", "sync_state.json", garble, false},
      {"snapshot garbled", "sync_state.json", garbleBadly, false},
      {"snapshot removed", "sync_state.json", remove, false},
      {"previous snapshot removed", "sync_state.prev.json", remove, false},
      {"checksums garbled", "sync_state.sha256", garbleBadly, false},
      {"journal cut", "sync_state.journal", cut, true},
      {"journal garbled", "sync_state.journal", garbleBadly, true},
  };
  for (const int saves : {1, 2, 3}) {
    for (const bool stopped : {true, false}) {
      for (const Damage& d : damages) {
        if (d.afterStopOnly && !stopped) continue;
        SCOPED_TRACE(
            fmt::format("{} save(s), {}: {}", saves, stopped ? "stopped" : "killed", d.name));
        TempDir dir;
        StateStore store(dir.path());
        // The saves spread over the changes; a stop saves after the last.
        const size_t n = kChanges.size(), parts = stopped ? saves : saves + 1;
        for (size_t i = 0, done = 0; i < n; ++i) {
          kChanges[i](store);
          if (done < static_cast<size_t>(saves) && i + 1 == (done + 1) * n / parts) {
            ASSERT_TRUE(store.Save());
            ++done;
          }
        }
        const Remembered want = remembered(store);
        const std::string file = dir / (std::string(".quorvel/") + d.file);
        if (!fs::exists(file)) continue;  // no previous snapshot before the second save
        d.apply(file);

        StateStore reloaded(dir.path());
        EXPECT_TRUE(reloaded.Load());
        EXPECT_FALSE(reloaded.stateLost());
        Remembered got = remembered(reloaded);
        // The notes of unanswered uploads since the stop were the journal's.
        if (d.afterStopOnly) got.unconfirmed = want.unconfirmed;
        EXPECT_EQ(got, want);
        // A change made after the restart outlives a kill, and the state
        // stays whole over the next saves.
        reloaded.MarkSynced("/after", {.Hash = kHashC});
        SyncState now = reloaded.Snapshot();
        now.LocalTree.reset();
        EXPECT_EQ(loaded(dir).state, now);
        ASSERT_TRUE(reloaded.Save());
        ASSERT_TRUE(reloaded.Save());
        cut(dir / ".quorvel/sync_state.json");
        EXPECT_EQ(loaded(dir).state, now);
      }
    }
  }
}

// With every file of the state damaged the state is lost, and it stays
// lost (no snapshot is written from it) until a cycle has completed; the
// state saved after that comes back from the empty state and the journal
// if its snapshot is damaged before a second save.
TEST(StateJournalTest, ALostStateIsSavedOnlyOnceACycleCompletedFromIt) {
  TempDir dir;
  const auto file = [&](const char* name) { return dir / (std::string(".quorvel/") + name); };
  {
    StateStore store(dir.path());
    store.MarkSynced("/a", {.Hash = kHashA});
    ASSERT_TRUE(store.Save());
    store.MarkSynced("/b", {.Hash = kHashB});
    ASSERT_TRUE(store.Save());
  }
  for (const char* name : {"sync_state.json", "sync_state.prev.json", "sync_state.journal"}) {
    fs::resize_file(file(name), 9);
  }
  {
    StateStore lost(dir.path());
    EXPECT_FALSE(lost.Load());
    EXPECT_TRUE(lost.stateLost());
    lost.MarkSynced("/c", {.Hash = kHashC});
    ASSERT_TRUE(lost.Save());  // as a stop in the middle of the first cycle
    EXPECT_EQ(fs::file_size(file("sync_state.json")), 9u);
  }
  StateStore again(dir.path());
  EXPECT_FALSE(again.Load());
  ASSERT_TRUE(again.stateLost());
  again.MarkSynced("/c", {.Hash = kHashC});
  again.ClearStateLost();  // the cycle completed
  ASSERT_TRUE(again.Save());
  const Remembered want = remembered(again);
  fs::resize_file(file("sync_state.json"), 9);
  EXPECT_EQ(loaded(dir), want);
}

// A snapshot is due once replaying the journal would cost more than
// writing the state anew.
TEST(StateJournalTest, ASnapshotIsDueOnceTheJournalOutgrowsTheState) {
  TempDir dir;
  StateStore store(dir.path());
  for (size_t i = 0; i + 1 < kMinJournalLinesForSnapshot; ++i) {
    store.MarkSynced("/f" + std::to_string(i), {.Hash = kHashA});
  }
  EXPECT_FALSE(store.SnapshotDue());
  store.MarkSynced("/last", {.Hash = kHashA});
  EXPECT_TRUE(store.SnapshotDue());
  ASSERT_TRUE(store.Save());
  EXPECT_FALSE(store.SnapshotDue());
  EXPECT_FALSE(store.JournalPending());
}

TEST(StateJournalTest, LinesRoundTripAndOldTransferLinesStillRead) {
  const std::vector<JournalEntry> entries = {
      {.kind = JournalEntry::Kind::Synced,
       .Path = "/a",
       .Hash = "h",
       .Version = 2,
       .Size = 5,
       .Mtime = "m"},
      {.kind = JournalEntry::Kind::Unconfirmed, .Path = "/b", .Hash = "h"},
      {.kind = JournalEntry::Kind::Forget, .Path = "/c"},
      {.kind = JournalEntry::Kind::Remote, .Path = "/d", .Hash = "h", .Version = 3},
      {.kind = JournalEntry::Kind::RemoteGone, .Path = "/e"},
      {.kind = JournalEntry::Kind::Mark, .Hash = "h"},
  };
  EXPECT_EQ(decodeStateJournal(encodeStateJournal(entries)), entries);
  EXPECT_EQ(
      decodeStateJournal(R"({"path":"/a","hash":"h","version":1,"mtime":"m"})"
                         "\n"
                         R"({"path":"/b","hash":"h","version":0,"mtime":"","unconfirmed":true})"
                         "\n"
                         R"({"op":"forget","hash":"h","path":"/x"})"  // a forget names no content
                         "\n"
                         R"({"op":"rename","path":"/y"})"),
      (std::vector<JournalEntry>{
          {.kind = JournalEntry::Kind::Synced,
           .Path = "/a",
           .Hash = "h",
           .Version = 1,
           .Mtime = "m"},
          {.kind = JournalEntry::Kind::Unconfirmed, .Path = "/b", .Hash = "h"}}));
}

// A line a kill cut short is closed before the next append, so the line
// appended after a restart is not lost with it.
TEST(StateJournalTest, ALineAppendedAfterACutOneIsKept) {
  TempDir dir;
  const std::string journalPath = dir / ".quorvel/sync_state.journal";
  {
    StateStore store(dir.path());
    store.MarkSynced("/a", {.Hash = kHashA});
    store.MarkSynced("/b", {.Hash = kHashB});
  }
  const std::string journal = readFile(journalPath).value();
  ASSERT_TRUE(writeFile(journalPath, journal.substr(0, journal.size() - 7), 0600));
  {
    StateStore restarted(dir.path());
    ASSERT_TRUE(restarted.Load());
    EXPECT_FALSE(restarted.GetSyncedState("/b"));
    restarted.MarkSynced("/c", {.Hash = kHashC});
  }
  StateStore again(dir.path());
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.GetSyncedState("/a"));
  EXPECT_FALSE(again.GetSyncedState("/b"));
  EXPECT_EQ(again.GetSyncedState("/c"), (NodeState{.Hash = kHashC}));
}

// The line of an entry as the shared JSON writer makes it from a document.
std::string documentLine(const JournalEntry& e) {
  OrderedJson line = OrderedJson::object();
  const char* ops[] = {nullptr, nullptr, "forget", "remote", "remote-gone", "mark"};
  if (const char* op = ops[static_cast<int>(e.kind)]) line["op"] = op;
  if (!e.Path.empty()) line["path"] = e.Path;
  if (!e.Hash.empty()) line["hash"] = e.Hash;
  if (e.Version != 0) line["version"] = e.Version;
  if (e.Size != 0) line["size"] = e.Size;
  if (!e.Mtime.empty()) line["mtime"] = e.Mtime;
  if (e.kind == JournalEntry::Kind::Unconfirmed) line["unconfirmed"] = true;
  return json::dumpCompact(line) + "\n";
}

TEST(StateJournalTest, LinesAreWrittenAndReadAsDocumentsWould) {
  const std::vector<std::string> texts = {"",
                                          "/a",
                                          kHashA,
                                          "<&>",
                                          "\"q\" \\ \n\x01\x7f",
                                          "é日本😀",
                                          "\xff\xc3(",
                                          "2025-03-16T22:33:45Z"};
  const std::vector<int64_t> numbers = {0, 1, -1, INT64_MAX, INT64_MIN};
  std::mt19937 rng(5);
  std::string journal;
  for (int i = 0; i < 500; ++i) {
    const auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    const JournalEntry e{.kind = JournalEntry::Kind(rng() % 6),
                         .Path = pick(texts),
                         .Hash = pick(texts),
                         .Version = pick(numbers),
                         .Size = pick(numbers),
                         .Mtime = pick(texts)};
    const std::string line = encodeJournalLine(e);
    ASSERT_EQ(line, documentLine(e));
    journal += line;
  }
  // Lines a document reader takes in its own way: repeated keys (the last
  // counts), nulls, values of the wrong type, nesting, odd numbers.
  const std::vector<std::string> odd = {
      R"({"path":"/a","hash":"h","path":"/b"})",
      R"({"path":"/a","hash":"h","version":"1","version":2})",
      R"({"path":"/a","hash":"h","version":2,"version":"1"})",
      R"({"path":"/a","hash":"h","version":2,"version":null})",
      R"({"path":null,"hash":"h","path":"/c"})",
      R"({"path":"/a","hash":"h","extra":{"version":"x","deep":[{"op":1}]}})",
      R"({"path":"/a","hash":"h","mtime":{"t":1}})",
      R"({"path":"/a","hash":"h","size":1.0})",
      R"({"path":"/a","hash":"h","size":9223372036854775808})",
      R"({"path":"/a","hash":"h","size":-9223372036854775808})",
      R"({"path":"/a","hash":"h","unconfirmed":1})",
      R"({"path":"/a","hash":"h","unconfirmed":false})",
      R"({"op":"mark","hash":"h"} )",
      "{\"op\":\"mark\",\"hash\":\"h\"}\r",
      R"({"op":"mark","hash":"h"} x)",
      "\xEF\xBB\xBF{\"op\":\"mark\",\"hash\":\"h\"}",
      R"({"path":"/a","hash":"h","x":)" + std::string(300, '[') + std::string(300, ']') + "}",
      R"({"path":"/a","hash":"h","x":)" + std::string(250, '[') + std::string(250, ']') + "}",
      R"({"path":"/é","hash":"h"})",
      R"([{"path":"/a","hash":"h"}])",
      R"("just text")",
      "",
  };
  for (const std::string& line : odd) journal += line + "\n";
  EXPECT_EQ(decodeStateJournal(journal), journalEntriesAsDocuments(journal));
  // Random damage to the lines, as a kill or a stray edit might leave.
  const std::string alphabet = "{}[]:,\"\\ -.0123456789eE\n\xc3";
  for (int round = 0; round < 2000; ++round) {
    std::string text = journal.substr(rng() % journal.size(), 400);
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    ASSERT_EQ(decodeStateJournal(text), journalEntriesAsDocuments(text)) << text;
  }
}

}  // namespace
}  // namespace quorvel
