#include "synccore/local/exclude_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using testutil::TempDir;

// The ignore file's rules and this device's excludes, combined: either set
// leaves a path out, a '!' of one never brings back what the other leaves
// out, and the ignore file itself always syncs.
TEST(ExcludeRulesTest, CombinedWithTheIgnoreFile) {
  const IgnoreFile rules = IgnoreFile::Parse("*.log\n!/media/keep.bin\n")
                               .withExcludes(IgnoreFile::Parse("/media/\n!keep.log\n.quorvel*\n"));
  struct Case {
    const char* path;
    bool isDir;
    bool ignored;
    bool excluded;
  };
  const Case cases[] = {
      {"/media", true, true, true},
      {"/media/a.bin", false, true, true},
      {"/media/keep.bin", false, true, true},  // the ignore file's '!' gives nothing back
      {"/docs/media", true, false, false},     // anchored at the root
      {"/media", false, false, false},         // a file, not the directory
      {"/a.log", false, true, false},
      {"/keep.log", false, true, false},  // the excludes' '!' gives nothing back
      {"/docs/a.txt", false, false, false},
      {"/.quorvelignore", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.ignores(c.path, c.isDir), c.ignored) << c.path;
    EXPECT_EQ(rules.excludes(c.path, c.isDir), c.excluded) << c.path;
  }
  EXPECT_TRUE(rules.ignoresEntry("/media", true));
  EXPECT_FALSE(rules.ignoresEntry("/media/a.txt", false));  // only through its directory
  ASSERT_EQ(rules.problems().size(), 1u);
  EXPECT_EQ(rules.problems()[0].file, kExcludesFileName);
  EXPECT_EQ(rules.problems()[0].line, 3u);
}

TEST(ExcludeRulesTest, EditsTheFileAndLoadsWithTheIgnoreFile) {
  TempDir dir;
  EXPECT_TRUE(readExcludes(dir.path()).value().empty());  // no file yet
  EXPECT_TRUE(loadSyncRules(dir.path()).empty());

  ASSERT_TRUE(writeFileAtomic(dir / ".quorvelignore", "*.log\n"));
  EXPECT_TRUE(addExclude(dir.path(), "/media/").value());
  EXPECT_FALSE(addExclude(dir.path(), "/media/").value());  // there already
  EXPECT_TRUE(addExclude(dir.path(), "*.iso").value());
  EXPECT_EQ(readFile(dir / ".quorvel/excludes").value(), "/media/\n*.iso\n");

  const IgnoreFile rules = loadSyncRules(dir.path());
  EXPECT_TRUE(rules.excludes("/media/a", false));
  EXPECT_TRUE(rules.excludes("/x/disk.iso", false));
  EXPECT_TRUE(rules.ignores("/a.log", false));
  EXPECT_FALSE(rules.ignores("/a.txt", false));

  // Edits by hand stay: comments and blank lines are no patterns, and a
  // removal takes only the lines of its pattern.
  ASSERT_TRUE(writeFileAtomic(dir / ".quorvel/excludes", "# laptop\n/media/\n\n*.iso\r\n"));
  EXPECT_EQ(readExcludes(dir.path()).value(), (std::vector<std::string>{"/media/", "*.iso"}));
  EXPECT_TRUE(removeExclude(dir.path(), "*.iso").value());
  EXPECT_FALSE(removeExclude(dir.path(), "*.iso").value());
  EXPECT_FALSE(removeExclude(dir.path(), "# laptop").value());  // a comment, no exclude
  EXPECT_EQ(readFile(dir / ".quorvel/excludes").value(), "# laptop\n/media/\n\n");
  EXPECT_FALSE(loadSyncRules(dir.path()).excludes("/x/disk.iso", false));
}

TEST(ExcludeRulesTest, RefusesPatternsThatCannotBeALine) {
  TempDir dir;
  const std::string tooLong(kMaxIgnorePatternLength + 1, 'a');
  for (const std::string bad : {"", "  ", "a\nb", "a\rb", "#notes", tooLong.c_str()}) {
    auto added = addExclude(dir.path(), bad);
    EXPECT_FALSE(added) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".quorvel/excludes"));
  EXPECT_TRUE(checkExcludePattern("\\#notes"));
  EXPECT_TRUE(checkExcludePattern(std::string(kMaxIgnorePatternLength, 'a')));
}

}  // namespace
}  // namespace quorvel
