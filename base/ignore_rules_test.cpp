/*
 * Pins down the ignore rules with tables of names, first for files, then for directories, then for
 * the function that picks between the two. The names that must not match are near misses, which
 * guard against rules that reach too far.
 */
#include "base/ignore_rules.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorvel {
namespace {

TEST(IgnoreRulesTest, FileNames) {
  // The negative cases differ from a rule by case ("notes.TMP"), by position ("x.swp.bak", "a~b"),
  // by a missing dot ("DS_Store") or by kind (".git").
  const std::pair<const char*, bool> cases[] = {
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"Desktop.ini", true},
      {"desktop.ini", true},
      {"ehthumbs.db", true},
      {"._photo.jpg", true},
      {"._", true},
      {".nfs000123", true},
      {"~$report.docx", true},
      {"report.docx~", true},
      {"~", true},
      {"x.swp", true},
      {".swp", true},
      {"x.swo", true},
      {"cache.tmp", true},
      {".env", false},
      {"notes.TMP", false},
      {"Thumbs.DB", false},
      {"a.txt", false},
      {".git", false},
      {"x.swp.bak", false},
      {"DS_Store", false},
      {"a~b", false},
      {"tmp", false},
      // This program's download files never lie among the user's files
      // under such a name, so a user's file of that name is synced.
      {".quorvel-dl-4294967295", false},
  };
  for (const auto& [name, ignored] : cases) EXPECT_EQ(shouldIgnoreFile(name), ignored) << name;
}

TEST(IgnoreRulesTest, DirectoryNames) {
  for (const char* name :
       {".git", ".svn", ".hg", ".quorvel", ".Trashes", ".fseventsd", ".Spotlight-V100"}) {
    EXPECT_TRUE(shouldIgnoreDir(name)) << name;
  }
  // File patterns must not leak into directories, so "build.tmp" and ".DS_Store" are expected to
  // be entered.
  for (const char* name : {".GIT", "git", "build.tmp", ".quorvel2", "docs", ".DS_Store"}) {
    EXPECT_FALSE(shouldIgnoreDir(name)) << name;
  }
}

TEST(IgnoreRulesTest, EntriesByKind) {
  // The same name is asked for both kinds, so swapped branches would fail.
  EXPECT_TRUE(shouldIgnoreEntry(".git", true));
  EXPECT_FALSE(shouldIgnoreEntry(".git", false));
  EXPECT_FALSE(shouldIgnoreEntry("build.tmp", true));
  EXPECT_TRUE(shouldIgnoreEntry("build.tmp", false));
  EXPECT_FALSE(shouldIgnoreEntry(".env", false));
  EXPECT_FALSE(shouldIgnoreEntry(".config", true));
}

}  // namespace
}  // namespace quorvel
