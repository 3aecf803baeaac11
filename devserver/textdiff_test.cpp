// The text delta: applying a computed delta gives back the new text byte for
// byte, and a delta refuses a base it was not made for.
#include "devserver/textdiff.h"

#include <gtest/gtest.h>

#include <random>

#include "devserver/exchange.h"

namespace quorvel::devserver {
namespace {

// 1 GiB, far above the texts built here, so the size bound of applyLines stays out of tests that
// are not about it.
constexpr int64_t kNoLimit = 1 << 30;

// Applies the delta to the same base it was computed from. A refused delta records its message and
// yields "<failed>", so the caller's comparison fails too and no missing result is read.
std::string roundTrip(const std::string& base, const std::string& next) {
  auto applied = applyLines(base, diffLines(base, next), kNoLimit);
  EXPECT_TRUE(applied) << applied.error().message();
  return applied ? *applied : std::string("<failed>");
}

TEST(TextDiff, SplitKeepsLineFeedsSoJoiningIsExact) {
  EXPECT_EQ(splitLines("a\nb"), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_EQ(splitLines("a\r\n\n"), (std::vector<std::string>{"a\r\n", "\n"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST(TextDiff, RoundTripsTheEdgeCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"", "new\n"},
      {"old\n", ""},
      {"same\n", "same\n"},
      {"a\nb\nc\n", "a\nB\nc\n"},
      {"a\nb\nc\n", "a\nb\nc"},  // final line feed removed
      {"a\nb\nc", "a\nb\nc\n"},  // and added
      {"a\r\nb\r\n", "a\nb\n"},  // line ends changed
      {"x\n", "a\nx\nb\n"},
      {"a\nb\nc\nd\n", "d\nc\nb\na\n"},
      {"dup\ndup\ndup\n", "dup\n"},
      {"\xff\xfe\n", "\xff\n"},
  };
  for (const auto& [base, next] : cases) {
    EXPECT_EQ(roundTrip(base, next), next) << "base=" << base << " next=" << next;
  }
}

TEST(TextDiff, ASmallChangeMakesASmallDelta) {
  std::string base, next;
  for (int i = 0; i < 1000; ++i) {
    base += "line " + std::to_string(i) + "\n";
    next += (i == 500 ? std::string("changed\n") : "line " + std::to_string(i) + "\n");
  }
  auto ops = diffLines(base, next);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].type, "delete");
  EXPECT_EQ(ops[0].start, 500);
  EXPECT_EQ(ops[0].lines, std::vector<std::string>{"line 500\n"});
  EXPECT_EQ(ops[1].type, "insert");
  EXPECT_EQ(ops[1].lines, std::vector<std::string>{"changed\n"});
  EXPECT_EQ(roundTrip(base, next), next);
}

TEST(TextDiff, RandomEditsRoundTrip) {
  // The fixed seed makes a failing round repeat on the next run. The piece "a" has no line feed
  // and runs into what follows: "a" then "b\n" gives the line "ab\n", and a text may end without
  // one.
  std::mt19937 rng(42);
  const std::vector<std::string> alphabet = {"a\n", "b\n", "c\n", "\n", "a", "b\r\n"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::string base = text(static_cast<int>(rng() % 40));
    std::string next = text(static_cast<int>(rng() % 40));
    ASSERT_EQ(roundTrip(base, next), next) << "round " << round;
  }
}

TEST(TextDiff, VeryDifferentTextsStillRoundTrip) {
  // The texts share no line, so the smallest delta touches 6000 lines; this exercises the fallback
  // to a larger delete and insert.
  std::string base, next;
  for (int i = 0; i < 3000; ++i) {
    base += "b" + std::to_string(i) + "\n";
    next += "n" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(roundTrip(base, next), next);
}

TEST(TextDiff, ApplyRefusesDeltasThatDoNotFit) {
  const std::string base = "a\nb\nc\n";
  const std::vector<std::pair<std::string, std::vector<TextOp>>> cases = {
      {"deleted lines differ", {{"delete", 1, {"x\n"}}}},
      {"delete past the end", {{"delete", 2, {"c\n", "d\n"}}}},
      {"start past the end", {{"insert", 4, {"x\n"}}}},
      {"negative start", {{"insert", -1, {"x\n"}}}},
      {"going back", {{"insert", 2, {"x\n"}}, {"insert", 1, {"y\n"}}}},
      {"overlapping deletes", {{"delete", 0, {"a\n", "b\n"}}, {"delete", 1, {"b\n"}}}},
      {"unknown type", {{"replace", 0, {"x\n"}}}},
  };
  for (const auto& [name, ops] : cases) {
    auto r = applyLines(base, ops, kNoLimit);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(httpStatusOf(r.error()), 400) << name;
  }
  // This operation fits the base, but its 100 bytes exceed the bound of 50, which is reported as
  // 413 and not as the 400 of a misfit.
  auto big = applyLines(base, {{"insert", 0, {std::string(100, 'x')}}}, 50);
  ASSERT_FALSE(big);
  EXPECT_EQ(httpStatusOf(big.error()), 413);
}

}  // namespace
}  // namespace quorvel::devserver
