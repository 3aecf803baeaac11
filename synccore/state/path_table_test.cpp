/*
 * Checks PathTable in two ways. Random changes run on a table and on plain maps side by side, and
 * expectSame compares the two after each step, so a record that changes along with one it shares a
 * value with shows up at once. A second test merges hand-made tables, covering both the merge
 * record by record and the takeover into an empty table.
 */
#include "synccore/state/path_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "synccore/state/state.h"

namespace quorvel {
namespace {

// What a table must hold: one map per record kind, Files as FileStates.
struct Model {
  std::map<std::string, FileState> files;
  std::array<std::optional<NodeStateMap>, 3> trees;  // remote, local, synced

  // r must be a tree: Record::Files is 0, and 0 - 1 would wrap to an index far past the array.
  std::optional<NodeStateMap>& tree(Record r) { return trees[static_cast<size_t>(r) - 1]; }
};

void expectSame(const PathTable& t, const Model& m) {
  std::map<std::string, FileState> files;
  // file() drops the size and the directory flag, so it does not matter which tree's node a Files
  // record shares.
  t.forEach(Record::Files, [&](const std::string& p, const PackedNode& v) { files[p] = v.file(); });
  EXPECT_EQ(files, m.files);
  EXPECT_EQ(t.count(Record::Files), m.files.size());
  for (size_t i = 0; i < kTrees.size(); ++i) {
    const Record r = kTrees[i];
    SCOPED_TRACE(static_cast<int>(r));
    // A failed ASSERT leaves only this function, which is why the random test wraps its call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(t.present(r), m.trees[i].has_value());
    NodeStateMap got;
    t.forEach(r, [&](const std::string& p, const PackedNode& v) { got[p] = v.node(); });
    EXPECT_EQ(got, m.trees[i].value_or(NodeStateMap{}));
    EXPECT_EQ(t.count(r), got.size());
    for (const auto& [path, node] : got) EXPECT_EQ(t.find(r, path)->node(), node);
  }
  // Only paths below the directory count: "/a/x" is under "/a/", while "/a" and "/ab" are not.
  for (const std::string_view prefix : {"/a/", "/b/"}) {
    bool want = false;
    if (m.trees[2]) {
      for (const auto& [path, node] : *m.trees[2]) want = want || path.starts_with(prefix);
    }
    EXPECT_EQ(t.hasUnder(Record::Synced, prefix), want) << prefix;
  }
}

// Random changes of every kind, on values that often agree in part (the
// same hash and version with another size), checked against plain maps
// after each change: what is shared must never leak from one record into
// another.
TEST(PathTableTest, RecordsStayApartWhateverTheyShare) {
  const std::vector<std::string> paths = {"/a", "/a/x", "/a/y", "/ab", "/b", "/b/z"};
  std::vector<NodeState> values;
  // With 2 sizes, 2 versions and 2 mtimes each, the 3 hashes give 24 values. Nodes that differ in
  // size alone can each share with the same Files record but not with each other.
  for (const std::string& hash : std::vector<std::string>{"", "h", std::string(64, 'c')}) {
    for (int64_t size : {0, 5}) {
      for (int64_t version : {0, 2}) {
        values.push_back({.Hash = hash, .Size = size, .Version = version});
        values.push_back({.Hash = hash, .Size = size, .Version = version, .Mtime = "m"});
      }
    }
  }
  values.push_back({.Hash = "h", .Version = 2, .IsDir = true});
  // The fixed seed makes the run and step named in a failure repeatable.
  std::mt19937 rng(11);
  const auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int run = 0; run < 40; ++run) {
    PathTable t;
    Model m;
    for (int step = 0; step < 150; ++step) {
      const std::string path = pick(paths);
      const NodeState v = pick(values);
      const Record r = Record(rng() % kRecords);
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2:
          t.set(r, path, PackedNode(v));  // Files too: its size does not count
          if (r == Record::Files) {
            m.files[path] = PackedNode(v).file();
          } else {
            if (!m.tree(r)) m.tree(r).emplace();
            (*m.tree(r))[path] = v;
          }
          break;
        case 3:
          t.setAll(path, PackedNode(v));
          m.files[path] = PackedNode(v).file();
          for (auto& tree : m.trees) (tree ? *tree : tree.emplace())[path] = v;
          break;
        case 4:
          t.erase(r, path);
          if (r == Record::Files) {
            m.files.erase(path);
          } else if (m.tree(r)) {
            // Erasing from an absent tree must not make it present, so the model leaves it unset.
            m.tree(r)->erase(path);
          }
          break;
        case 5:
          t.eraseAll(path);
          m.files.erase(path);
          for (auto& tree : m.trees) {
            if (tree) tree->erase(path);
          }
          break;
        case 6:
          if (r == Record::Files) break;
          t.clear(r);
          if (m.tree(r)) m.tree(r)->clear();
          break;
        case 7: {
          // A copy is independent of its original.
          PathTable copy = t;
          copy.set(Record::Files, "/copy", PackedNode(v));
          // Tests assignment as well. t now holds "/copy" too, and erasing it brings t back in
          // line with the model; Files is present from the start, so no flag changes.
          t = copy;
          t.eraseAll("/copy");
          break;
        }
        case 8:
          t.fillAbsentTreesFromFiles();
          for (auto& tree : m.trees) {
            if (tree) continue;
            tree.emplace();
            for (const auto& [p, f] : m.files) {
              (*tree)[p] = NodeState{.Hash = f.Hash, .Version = f.Version, .Mtime = f.Mtime};
            }
          }
          break;
      }
      ASSERT_NO_FATAL_FAILURE(expectSame(t, m)) << "run " << run << " step " << step;
    }
  }
}

TEST(PathTableTest, MergeReplacesRecordsOfTheSameKindOnly) {
  PathTable base;
  base.setAll("/a", PackedNode(NodeState{.Hash = "ha", .Size = 1}));
  base.set(Record::Local, "/c", PackedNode(NodeState{.Hash = "hc"}));

  PathTable other;
  PathTable::SortedWriter writer(other);
  // Given out of order, as a hostile file may give them.
  writer.set(Record::Remote, "/b", PackedNode(NodeState{.Hash = "hb"}));
  // The writer stands at "/b", the last key, so "/a" has to be placed by a full search and
  // inserted before it.
  writer.set(Record::Remote, "/a", PackedNode(NodeState{.Hash = "new"}));
  writer.set(Record::Files, "/c", PackedNode(FileState{.Hash = "fc", .Version = 3}));
  // Present but empty: the merge must not take this as removing the synced records base has.
  other.makePresent(Record::Synced);

  base.mergeFrom(std::move(other));
  EXPECT_EQ(base.find(Record::Remote, "/a")->node(), (NodeState{.Hash = "new"}));
  // Setting Remote split the one value "/a" had: Remote now has its own, and the other three still
  // share the old one.
  EXPECT_EQ(base.find(Record::Synced, "/a")->node(), (NodeState{.Hash = "ha", .Size = 1}));
  EXPECT_EQ(base.find(Record::Files, "/a")->file(), (FileState{.Hash = "ha"}));
  EXPECT_EQ(base.find(Record::Remote, "/b")->node(), (NodeState{.Hash = "hb"}));
  EXPECT_EQ(base.find(Record::Files, "/c")->file(), (FileState{.Hash = "fc", .Version = 3}));
  EXPECT_EQ(base.find(Record::Local, "/c")->node(), (NodeState{.Hash = "hc"}));
  // Remote holds "/a" and "/b"; replacing the record at "/a" must not count it twice.
  EXPECT_EQ(base.count(Record::Remote), 2u);
  EXPECT_EQ(base.count(Record::Files), 2u);

  // Into an empty table, the other table is taken over whole.
  PathTable empty;
  PathTable whole;
  whole.set(Record::Local, "/x", PackedNode(NodeState{.Hash = "hx"}));
  empty.mergeFrom(std::move(whole));
  EXPECT_TRUE(empty.present(Record::Local));
  EXPECT_FALSE(empty.present(Record::Remote));
  EXPECT_EQ(empty.count(Record::Local), 1u);
}

}  // namespace
}  // namespace quorvel
