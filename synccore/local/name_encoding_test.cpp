/*
 * Checks which names count as UTF-8, what the server's form of the others is, and which server
 * paths are recognised as twins of local entries with such names.
 */
#include "synccore/local/name_encoding.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using testutil::TempDir;

constexpr const char* kFFFD = "\xef\xbf\xbd";

TEST(NameEncodingTest, ServerFormsAndTwins) {
  EXPECT_TRUE(isUtf8Name("caf\xc3\xa9 \xf0\x9f\x98\x80.txt"));
  for (const char* bad : {"caf\xe9.txt", "\xc0\xaf", "\xed\xa0\x80", "cut\xe2\x82"}) {
    EXPECT_FALSE(isUtf8Name(bad)) << bad;
    EXPECT_TRUE(isUtf8Name(serverFormOf(bad))) << bad;
  }
  // Each of the two bad bytes is replaced separately.
  EXPECT_EQ(serverFormOf("a\xff\xfe"), std::string("a") + kFFFD + kFFFD);

  TempDir sync;
  sync.write("d\xff/inner.txt", "x");
  sync.write("ok/caf\xe9.txt", "x");
  sync.write("both\xff", "x");
  // With a real file of this very name present, the path belongs to that file and is no twin.
  sync.write(std::string("both") + kFFFD, "a file of its own");
  const std::string d = std::string("/d") + kFFFD;
  struct Case {
    std::string path;
    bool twin;
  };
  const Case cases[] = {
      {d, true},
      {d + "/inner.txt", true},
      {d + "/anything/below", true},
      {std::string("/ok/caf") + kFFFD + ".txt", true},
      {std::string("/ok/other") + kFFFD + ".txt", false},
      {std::string("/both") + kFFFD, false},
      {std::string("/missing") + kFFFD + "/caf" + kFFFD + ".txt", false},
      {"/ok/caf.txt", false},
  };
  // The walk ends at the first twin element, so whatever follows /d and U+FFFD is a twin too.
  for (const Case& c : cases) {
    EXPECT_EQ(isServerTwinOfLocalName(sync.path(), c.path), c.twin) << c.path;
  }
}

}  // namespace
}  // namespace quorvel
