#include "cli/why.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

TEST(SyncPathOfTest, EverySpellingOfAPath) {
  struct Case {
    std::string arg;
    std::string cwd;
    std::string want;  // "" for a refusal
  };
  const Case cases[] = {
      {"/docs/a.txt", "/home/u", "/docs/a.txt"},           // a sync path
      {"/home/u/Quorvel/docs/a.txt", "/", "/docs/a.txt"},  // a local path
      {"/home/u/Quorvel", "/", "/"},
      {"/home/u/Quorvel/", "/", "/"},
      {"/home/u/QuorvelX/a.txt", "/", "/home/u/QuorvelX/a.txt"},  // not inside: a sync path
      {"docs/a.txt", "/home/u", "/docs/a.txt"},          // outside the sync dir: from its top
      {"a.txt", "/home/u/Quorvel/docs", "/docs/a.txt"},  // inside: from the working dir
      {"../b.txt", "/home/u/Quorvel/docs", "/b.txt"},
      {".", "/home/u/Quorvel/docs", "/docs"},
      {"../../x", "/home/u/Quorvel/docs", ""},
      {"..", "/home/u", ""},
      {"", "/home/u", ""},
  };
  for (const Case& c : cases) {
    auto got = syncPathOf(c.arg, "/home/u/Quorvel", c.cwd);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.arg << " in " << c.cwd << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.arg << " in " << c.cwd;
    }
  }
}

}  // namespace
}  // namespace quorvel::cli
