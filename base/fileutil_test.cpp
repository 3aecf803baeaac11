#include "base/fileutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace quorvel {
namespace {

// Files of every size come back whole, and so do files whose length the
// file system does not know in advance.
TEST(FileUtilTest, ReadFileReadsEverySizeWhole) {
  char dirTemplate[] = "/tmp/quorvel-fileutil-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = joinPath(dir, std::to_string(size));
    ASSERT_TRUE(writeFile(path, content, 0600));
    auto read = readFile(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, content) << size;
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());

  auto status = readFile("/proc/self/status");  // its size reads as 0
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nPid:"), std::string::npos);

  auto missing = readFile(joinPath(dir, "absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace quorvel
