#include "synccore/local/ignore_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

std::string times(size_t n, std::string_view s) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string pattern;
  std::string text;
  bool matches;
  // The steps allowed per byte of pattern and text together; 0 for the
  // shapes that cost pattern x text.
  size_t perByte = 4;
};

// Every pattern, hostile ones included, is matched in a number of steps
// that grows with the pattern plus the text, never with the ways its stars
// could be placed.
TEST(IgnorePatternTest, MatchesInBoundedSteps) {
  const std::string a200 = times(200, "a");
  const std::string deep = times(100, "a/") + "a";
  const Case cases[] = {
      // '*' and '?' within one name.
      {"*.o", "main.o", true},
      {"*.o", "main.oo", false},
      {"*", "x", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?", "a/b", false},
      {"a*", "a/b", false},
      // Sets.
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[oops", "[oops", true},  // no ']': a plain '['
      {"a[/x]b", "axb", true},   // a set never matches '/'
      {"a[/x]b", "a/b", false},
      // Anchored: element by element.
      {"docs/*.pdf", "docs/a.pdf", true},
      {"docs/*.pdf", "docs/sub/a.pdf", false},
      {"docs/*.pdf", "x/docs/a.pdf", false},
      // "**" as a whole element; elsewhere one '*'.
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"docs/**/*.pdf", "docs/a.pdf", true},
      {"docs/**/*.pdf", "docs/x/y/a.pdf", true},
      {"logs/**", "logs", false},
      {"logs/**", "logs/2026/a.log", true},
      {"a/**/**/b", "a/b", true},
      {"a/**/**/b", "a/x/y/b", true},
      {"**", "a/b", true},
      {"a**b", "axyb", true},
      {"a**b", "ax/yb", false},
      {"a**/b", "ax/b", true},
      {"a**/b", "ax/y/b", false},
      // Escapes.
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"\\[x]", "[x]", true},
      // Hostile: stars that a backtracking matcher would place in every way.
      {times(14, "*a") + "*b", a200, false},
      {times(14, "*a") + "*b", a200 + "b", true},
      {times(14, "*?") + "*b", a200, false},
      {times(14, "*[a]") + "*[b]", a200, false},
      {times(14, "**/a/") + "b", deep, false},
      {times(14, "*a*/") + "*b", times(14, a200 + "/") + a200, false},
      // The costliest shape: a long run after a star, tried at every place.
      {"*" + times(20, "a") + "b", a200, false, 0},
      {"**/" + times(20, "a/") + "b", deep, false, 0},
  };
  for (const Case& c : cases) {
    size_t steps = 0;
    EXPECT_EQ(matchIgnorePattern(c.pattern, c.text, &steps), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
    const size_t p = c.pattern.size();
    const size_t n = c.text.size();
    const size_t bound = c.perByte ? c.perByte * (p + n + 1) : (p + 1) * (n + 1);
    EXPECT_LE(steps, bound) << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(IgnorePatternTest, PathElements) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(pathElements("/a/b.txt"), (V{"a", "b.txt"}));
  EXPECT_EQ(pathElements("a//b/"), (V{"a", "b"}));
  EXPECT_EQ(pathElements("/"), V{});
  // Nothing matches no elements, and a default pattern matches nothing.
  EXPECT_FALSE(matchIgnorePattern("**", ""));
  EXPECT_FALSE(IgnorePattern().matches({"a"}));
}

}  // namespace
}  // namespace quorvel
