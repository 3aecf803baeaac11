/*
 * Exercises error wrapping and the propagation macros through three small functions that call one
 * another. A value that is not positive fails in the innermost one, gains context in the next and
 * passes through the outermost unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return fail(Error::fromErrno("parse", EINVAL));
  return v;
}

Result<int> doubled(int v) {
  int x = QV_TRY_WRAP(parsePositive(v), "double {}", v);
  return 2 * x;
}

Result<> checkBoth(int a, int b) {
  // The doubled value is dropped; the macro matters here only for its early return.
  QV_TRY(doubled(a));
  QV_TRY(doubled(b));
  return {};
}

TEST(ErrorTest, WrapKeepsMessageAndCause) {
  Error base = Error::fromErrno("open /x", ENOENT);
  // Two wraps put the errno two levels down, so the checks below pass only if the search follows
  // the whole chain.
  Error outer = Error::wrap("load folders", Error::wrap("read", base));
  EXPECT_EQ(outer.message(), "load folders: read: open /x: No such file or directory");
  EXPECT_TRUE(outer.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.is(std::errc::permission_denied));
  EXPECT_FALSE(outer.is(Errc::eof));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "read: open /x: No such file or directory");
  EXPECT_TRUE(wrapf(Error("EOF", Errc::eof), "read {}", "code").is(Errc::eof));
}

TEST(ErrorTest, TryPropagatesValuesAndErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "double -1: parse: Invalid argument");
  EXPECT_TRUE(r.error().is(std::errc::invalid_argument));
  EXPECT_TRUE(checkBoth(1, 2));
  // The first argument succeeds, so the error must come from the second call.
  EXPECT_EQ(checkBoth(1, 0).error().message(), "double 0: parse: Invalid argument");
}

}  // namespace
}  // namespace quorvel
