// The checker's reading of conflict copy names.
#include <gtest/gtest.h>

#include "e2e/tree.h"

namespace quorvel::e2e {
namespace {

TEST(ConflictOrigin, NamesBackToTheirOrigin) {
  struct Case {
    std::string path;
    std::optional<std::string> origin;
  };
  // A name marked twice loses only its last marker, so one call goes back one copy. A marker
  // without a timestamp, or one in a directory's name, gives nullopt.
  const Case cases[] = {
      {"/d/report (conflict - remote - 2025-03-07 14:05:09.042).txt", "/d/report.txt"},
      {"/d/report (conflict - remote - 2025-03-07 14:05:09.042) (2).txt", "/d/report.txt"},
      {"/archive.tar (conflict - remote - 2025-03-07 14:05:09.042).gz", "/archive.tar.gz"},
      {"/Makefile (conflict - remote - 2025-03-07 14:05:09.042)", "/Makefile"},
      {"/ (conflict - remote - 2025-03-07 14:05:09.042).bashrc", "/.bashrc"},
      {"/a (conflict - remote - 2025-03-07 14:05:09.042) (conflict - remote - "
       "2025-03-07 14:05:10.000).txt",
       "/a (conflict - remote - 2025-03-07 14:05:09.042).txt"},
      {"/report.txt", std::nullopt},
      {"/x (conflict - remote - yesterday).txt", std::nullopt},
      {"/dir (conflict - remote - 2025-03-07 14:05:09.042)/inner.txt", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(conflictOrigin(c.path), c.origin) << c.path;
}

}  // namespace
}  // namespace quorvel::e2e
