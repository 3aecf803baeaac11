/*
 * Checks the path-sorted view of packed records that the three-way comparison walks. A view is
 * filled either by appends in any order followed by seal, or from a map and then edited in place.
 * Reading it back through iteration, lookups and lower_bound covers both the path order and the
 * stored states.
 */
#include "synccore/engine/sync_cycle_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

const std::string kHash(64, 'a');

std::vector<std::string> paths(const CycleView& view) {
  std::vector<std::string> out;
  for (const CycleView::Entry& e : view) out.push_back(e.path);
  return out;
}

// Appended records come out in path order; of two with one path the later
// one stays, as it did when the last listed record overwrote a map's entry.
TEST(CycleViewTest, SealSortsAndKeepsTheLastOfEqualPaths) {
  CycleView view;
  // The last argument is the folder index, here equal to the append position, so it tells which
  // record survived: "/b" comes with 0, 2 and 4 and must keep 4.
  view.append("/b", PackedNode(NodeState{.Hash = "first", .Version = 1}), 0);
  view.append("/a", PackedNode(NodeState{.Hash = "x"}), 1);
  view.append("/b", PackedNode(NodeState{.Hash = "second", .Version = 2}), 2);
  view.append("/a/c", PackedNode(NodeState{.Hash = "y"}), 3);
  view.append("/b", PackedNode(NodeState{.Hash = "third", .Version = 3}), 4);
  view.seal();
  EXPECT_EQ(paths(view), (std::vector<std::string>{"/a", "/a/c", "/b"}));
  EXPECT_EQ(view.get("/b")->Hash, "third");
  EXPECT_EQ(view.find("/b")->folder, 4u);
  EXPECT_EQ(view.find("/a")->folder, 1u);
}

// Every state comes back as it was given, packed or not.
TEST(CycleViewTest, StatesComeBackExactly) {
  const NodeState states[] = {
      {.Hash = kHash, .Size = 8191, .Version = 7, .Mtime = "2025-03-07T14:05:09Z"},
      {.Hash = "not hex", .Size = 1, .Version = 2, .Mtime = "2025-03-07T14:05:09.123456789+01:00"},
      {.Hash = "", .Mtime = "", .IsDir = true},
  };
  NodeStateMap map;
  for (size_t i = 0; i < std::size(states); ++i) map["/f" + std::to_string(i)] = states[i];
  const CycleView view(map);
  ASSERT_EQ(view.size(), map.size());
  for (const auto& [path, node] : map) EXPECT_EQ(view.get(path), node) << path;
  // "/f" is a prefix of the stored paths but equal to none, so a lookup returning the nearest
  // entry would fail here.
  EXPECT_EQ(view.get("/f"), std::nullopt);
}

TEST(CycleViewTest, SetAndEraseKeepThePathOrder) {
  CycleView view(NodeStateMap{{"/a", {.Hash = "1"}}, {"/c", {.Hash = "3"}}});
  view.set("/b", NodeState{.Hash = "2"});
  view.set("/a", NodeState{.Hash = "changed"}, 5);
  view.set("/d", NodeState{.Hash = "4"});
  EXPECT_EQ(paths(view), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  EXPECT_EQ(view.get("/a")->Hash, "changed");
  EXPECT_EQ(view.find("/a")->folder, 5u);
  EXPECT_TRUE(view.erase("/c"));
  EXPECT_FALSE(view.erase("/c"));
  EXPECT_EQ(view.eraseIf([](const CycleView::Entry& e) { return e.path == "/d"; }), 1u);
  EXPECT_EQ(paths(view), (std::vector<std::string>{"/a", "/b"}));
  // "/a/" sorts after "/a" and before "/b", so the search skips the file itself and lands on the
  // next path.
  EXPECT_EQ(view.lower_bound("/a/")->path, "/b");
}

}  // namespace
}  // namespace quorvel
