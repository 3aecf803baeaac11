#include "synccore/local/ignore_file.h"

#include <gtest/gtest.h>

#include "synccore/local/diff.h"
#include "synccore/local/merkle.h"
#include "synccore/log/logger.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using testutil::TempDir;

struct Case {
  const char* rules;
  const char* path;
  bool isDir;
  bool ignored;
};

TEST(IgnoreFileTest, PatternsAndPaths) {
  const Case cases[] = {
      // A name at any depth; '*' and '?' stay within one name.
      {"*.o", "/main.o", false, true},
      {"*.o", "/src/deep/main.o", false, true},
      {"*.o", "/main.oo", false, false},
      {"*.o", "/dir.o/file.c", false, true},  // the directory matches
      {"?.txt", "/a.txt", false, true},
      {"?.txt", "/ab.txt", false, false},
      {"[a-c]x", "/bx", false, true},
      {"[!a-c]x", "/bx", false, false},
      {"[!a-c]x", "/dx", false, true},
      {"[oops", "/[oops", false, true},  // an unclosed set is a plain '['
      // A leading or inner '/' anchors at the root.
      {"/TODO", "/TODO", false, true},
      {"/TODO", "/docs/TODO", false, false},
      {"docs/*.pdf", "/docs/a.pdf", false, true},
      {"docs/*.pdf", "/docs/sub/a.pdf", false, false},
      {"docs/*.pdf", "/x/docs/a.pdf", false, false},
      // A trailing '/' matches directories only, and whatever is below them.
      {"build/", "/build", true, true},
      {"build/", "/build", false, false},
      {"build/", "/app/build/out/x.bin", false, true},
      // "**" as a whole element.
      {"**/cache", "/cache", true, true},
      {"**/cache", "/a/b/cache", false, true},
      {"docs/**/*.pdf", "/docs/a.pdf", false, true},
      {"docs/**/*.pdf", "/docs/x/y/a.pdf", false, true},
      {"logs/**", "/logs/2026/a.log", false, true},
      {"logs/**", "/logs", true, false},
      {"a**b", "/a/xb", false, false},  // not a whole element: as '*'
      // The last match decides; '!' includes again, but not below an
      // ignored directory.
      {"*.log\n!keep.log", "/keep.log", false, false},
      {"*.log\n!keep.log", "/other.log", false, true},
      {"!keep.log\n*.log", "/keep.log", false, true},
      {"tmp/\n!tmp/keep.txt", "/tmp/keep.txt", false, true},
      {"tmp/*\n!tmp/keep.txt", "/tmp/keep.txt", false, false},
      // Comments, blanks, escapes, line ends.
      {"# *.txt\n\n   \n", "/a.txt", false, false},
      {"\\#notes", "/#notes", false, true},
      {"\\!bang", "/!bang", false, true},
      {"*.tmp2   \r\nx", "/a.tmp2", false, true},
      {"a\\*b", "/a*b", false, true},
      {"a\\*b", "/axb", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoreFile::Parse(c.rules).ignores(c.path, c.isDir), c.ignored)
        << "rules '" << c.rules << "' path " << c.path << (c.isDir ? " (dir)" : "");
  }
  EXPECT_FALSE(IgnoreFile().ignores("/anything", false));
  EXPECT_TRUE(IgnoreFile::Parse("# only a comment\n").empty());
}

std::string times(size_t n, std::string_view s) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A hostile rule file costs steps in proportion to its size and the path's,
// for each directory the path goes through, and keeps its meaning: the last
// match decides, '!' takes back, directory rules hold for what is below.
TEST(IgnoreFileTest, HostileRulesCostStepsInProportion) {
  const std::string a200 = times(200, "a");
  const std::string hostile = times(14, "*a") + "*b";
  const IgnoreFile ignore =
      IgnoreFile::Parse("*a*\n!" + hostile + "\n" + times(14, "*a") + "/\nx/**/" + hostile + "\n");
  struct Path {
    std::string path;
    bool isDir;
    bool ignored;
  };
  const Path cases[] = {
      {"/a", false, true},
      {"/" + a200 + "b", false, false},  // taken back by the '!'
      {"/" + a200 + "b", true, false},
      {"/" + a200, true, true},  // the directory rule
      {"/" + a200, false, true},
      {"/" + a200 + "/c", false, true},
      {"/c", false, false},
      {"/x/" + times(50, "b/") + a200 + "b", false, true},  // "**"
      {"/x/" + times(50, "b/") + "bb", false, false},
      {"/" + times(60, "c/") + a200 + "b", true, false},
  };
  for (const Path& c : cases) {
    size_t steps = 0;
    EXPECT_EQ(ignore.ignores(c.path, c.isDir, &steps), c.ignored) << c.path;
    // Each directory on the way is judged by every rule.
    EXPECT_LE(steps, 4 * pathElements(c.path).size() * (ignore.text().size() + 4 * c.path.size()))
        << c.path;
  }
}

// Rules past the limits are left out and told about; the ignore file
// itself is never ignored, and a rule that would hide it is told about.
TEST(IgnoreFileTest, LimitsAndTheIgnoreFileItself) {
  std::string text = "*.o\n" + std::string(kMaxIgnorePatternLength + 1, 'x') + "\n.*\n";
  for (size_t i = 3; i < kMaxIgnoreRules; ++i) text += "rule" + std::to_string(i) + "\n";
  text += "last\n*.log\n";
  const IgnoreFile ignore = IgnoreFile::Parse(text);
  EXPECT_TRUE(ignore.ignores("/a.o", false));
  EXPECT_FALSE(ignore.ignores("/" + std::string(kMaxIgnorePatternLength + 1, 'x'), false));
  EXPECT_TRUE(ignore.ignores("/last", false));
  EXPECT_FALSE(ignore.ignores("/a.log", false));  // rule 1001
  EXPECT_TRUE(ignore.ignores("/.env", false));
  EXPECT_FALSE(ignore.ignores("/.quorvelignore", false));
  EXPECT_FALSE(ignore.ignoresEntry("/.quorvelignore", false));
  EXPECT_TRUE(ignore.ignores("/sub/.quorvelignore", false));  // only the one at the root
  std::vector<size_t> lines;
  for (const IgnoreFile::Problem& p : ignore.problems()) lines.push_back(p.line);
  EXPECT_EQ(lines, (std::vector<size_t>{2, kMaxIgnoreRules + 2, 3}));
  log::Capture logs;
  ignore.logProblems();
  ASSERT_EQ(logs.records().size(), 3u);
  for (const log::Record& r : logs.records()) EXPECT_EQ(r.level, log::Level::Warn) << r.line;

  EXPECT_TRUE(IgnoreFile::Parse(".*\n!.quorvelignore\n").problems().empty());
  EXPECT_TRUE(IgnoreFile::Parse("*.log\n").problems().empty());
}

// The scan and the local Merkle tree leave out the same paths, and do not
// look into an ignored directory at all.
TEST(IgnoreFileTest, ScanAndMerkleLeaveIgnoredPathsOut) {
  TempDir sync;
  sync.write(".quorvelignore", "build/\n*.o\n!keep.o\n");
  sync.write("src/a.c", "a");
  sync.write("src/a.o", "object");
  sync.write("src/keep.o", "kept");
  sync.write("build/out/bin", "binary");
  const IgnoreFile ignore = IgnoreFile::Load(sync.path());
  ASSERT_FALSE(ignore.empty());

  const LocalScan scan = scanLocalTree(sync.path(), nullptr, &ignore);
  LocalFileHashes expected = scanLocalFiles(sync.path());
  expected.erase("/src/a.o");
  expected.erase("/build/out/bin");
  EXPECT_EQ(scan.Files, expected);
  EXPECT_TRUE(scan.Files.contains("/.quorvelignore"));
  EXPECT_TRUE(scan.Files.contains("/src/keep.o"));

  // The same tree without the ignored files hashes alike.
  auto withRules = BuildLocalMerkleTree(sync.path(), nullptr, &ignore);
  ASSERT_TRUE(withRules);
  std::filesystem::remove(sync.path() + "/src/a.o");
  std::filesystem::remove_all(sync.path() + "/build");
  auto without = BuildLocalMerkleTree(sync.path());
  ASSERT_TRUE(without);
  EXPECT_EQ(withRules->MerkleHash, without->MerkleHash);
}

}  // namespace
}  // namespace quorvel
