/*
 * Pins the level-name lookup: case does not matter, and a near miss such as "warning" yields INFO.
 */
#include "synccore/logger.h"

#include <gtest/gtest.h>

namespace quorvel::log {
namespace {

TEST(LoggerTest, LevelNames) {
  EXPECT_EQ(parseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(parseLevel("WARN"), Level::Warn);
  EXPECT_EQ(parseLevel("warning"), Level::Info);
  EXPECT_EQ(parseLevel("error"), Level::Error);
  EXPECT_EQ(parseLevel(""), Level::Info);
}

}  // namespace
}  // namespace quorvel::log
