#include "synccore/state/packed_node.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "synccore/state/state.h"

namespace quorvel {
namespace {

struct TextCase {
  std::string text;
  bool packed;
};

// Every text comes back byte for byte, in whichever form it is kept, and
// equal texts are equal values while different ones are not.
template <class Text>
void checkTexts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Text t(c.text);
    EXPECT_EQ(t.packed(), c.packed);
    EXPECT_EQ(t.str(), c.text);
    EXPECT_EQ(t.empty(), c.text.empty());
    std::string appended = "x";
    t.appendTo(appended);
    EXPECT_EQ(appended, "x" + c.text);
    std::string reused(100, 'y');
    t.read(reused);
    EXPECT_EQ(reused, c.text);

    Text copy(t);
    EXPECT_EQ(copy, t);
    Text moved(std::move(copy));
    EXPECT_EQ(moved.str(), c.text);
    Text assigned(std::string("other text that is long enough for the heap, surely"));
    assigned = moved;
    EXPECT_EQ(assigned.str(), c.text);
    for (const TextCase& other : cases) {
      EXPECT_EQ(Text(other.text) == t, other.text == c.text) << other.text;
    }
  }
}

TEST(PackedNodeTest, HashesComeBackAsGiven) {
  const std::string hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = hex;
  upper[10] = 'C';
  checkTexts<HashText>({
      {hex, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {upper, false},                     // only lower case is packed
      {hex.substr(0, 63), false},         // one digit short: on the heap
      {hex + "0", false},                 // one too many
      {hex.substr(0, 62) + "g0", false},  // not a digit
      {std::string(63, 'a') + std::string(1, '\0'), false},
      {"", false},
      {"ha", false},                  // in place
      {std::string(32, 'z'), false},  // the most kept in place
      {std::string(33, 'z'), false},  // the least on the heap
      {"日本語のハッシュ", false},
  });
}

TEST(PackedNodeTest, TimesComeBackAsGiven) {
  checkTexts<TimeText>({
      {"2025-03-16T22:33:45+01:00", true},
      {"2025-03-16T22:33:45-05:30", true},
      {"2025-03-16T22:33:45Z", true},
      {"0000-00-00T00:00:00Z", true},
      {"9999-12-31T23:59:60+14:00", true},
      {"2025-03-16T22:33:45+63:63", true},
      {"2025-03-16T22:33:45+64:00", false},  // a field past 63
      {"2025-64-16T22:33:45Z", false},
      {"2025-03-16T22:33:45z", false},
      {"2025-03-16t22:33:45Z", false},
      {"2025-03-16T22:33:45.042+01:00", false},  // fractions are not packed
      {"2025-03-16 22:33:45+01:00", false},
      {"2025-03-16T22:33:45+0100", false},
      {"2025-03-16T22:33:45*01:00", false},
      {"m", false},
      {"", false},
      {"12345678", false},   // the most kept in place
      {"123456789", false},  // the least on the heap
  });
}

TEST(PackedNodeTest, NodesAndFileRecords) {
  const NodeState n{.Hash = std::string(64, 'a'),
                    .Size = -7,
                    .Version = INT64_MAX,
                    .Mtime = "2024-01-02T03:04:05Z",
                    .IsDir = true};
  const PackedNode p(n);
  EXPECT_EQ(p.node(), n);
  EXPECT_EQ(p.file(), (FileState{.Hash = n.Hash, .Version = n.Version, .Mtime = n.Mtime}));
  NodeState reused{.Hash = "old", .Size = 1, .Version = 2, .Mtime = "old", .IsDir = false};
  p.readInto(reused);
  EXPECT_EQ(reused, n);

  // A file record equals any node with its hash, version and mtime.
  const PackedNode f(FileState{.Hash = n.Hash, .Version = n.Version, .Mtime = n.Mtime});
  EXPECT_EQ(f.node(), (NodeState{.Hash = n.Hash, .Version = n.Version, .Mtime = n.Mtime}));
  EXPECT_TRUE(f.sameFile(p));
  EXPECT_FALSE(f == p);
  EXPECT_EQ(p.asFile(), f);
  EXPECT_FALSE(PackedNode(FileState{.Hash = n.Hash, .Version = 1, .Mtime = n.Mtime}).sameFile(p));
}

}  // namespace
}  // namespace quorvel
