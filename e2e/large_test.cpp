// A 200 MiB file through two daemons: written on A, complete on B, then
// edited on B and back on A. Its test name holds "Large", which gives it the
// ctest label "large" (see CMakeLists.txt) so slow builds can leave it out.
#include <cstdint>

#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

constexpr int64_t kSize = int64_t{200} << 20;

using LargeFile = E2ETest;

TEST_F(LargeFile, LargeFileBothWays) {
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(rec.writePattern(A(), "/big/video.bin", kSize, "0123456789abcdef-pattern-A\n"));
  ASSERT_NO_FATAL_FAILURE(converge());
  // The same size with other bytes, from the other side.
  E2E_ASSERT_OK(rec.writePattern(B(), "/big/video.bin", kSize, "fedcba9876543210-pattern-B\n"));
  converge();
}

}  // namespace
}  // namespace quorvel::e2e
