// Flushing files together: every file and directory of a batch is flushed,
// a failure names its path and leaves the others flushed, and batches of
// several callers at once share the pool.
#include "devserver/flusher.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "testutil/tempdir.h"

namespace quorvel::devserver {
namespace {

TEST(Flusher, FlushesEveryFileOfConcurrentBatchesAndNamesAFailure) {
  testutil::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.write(name, std::string(1000 + i, 'x'));
    files.push_back(dir / name);
  }
  Flusher flusher(4);
  std::vector<std::thread> callers;
  std::array<bool, 4> ok{};  // one byte each: the callers write side by side
  for (size_t t = 0; t < ok.size(); ++t) {
    callers.emplace_back([&, t] { ok[t] = flusher.flush(files, {dir.path()}).has_value(); });
  }
  for (auto& c : callers) c.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_TRUE(ok[t]) << t;

  const std::string gone = dir.path() + "/gone";
  std::vector<std::string> withGone = files;
  withGone.insert(withGone.begin() + 20, gone);
  auto failed = flusher.flush(withGone, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(gone), std::string::npos) << failed.error().message();
  EXPECT_TRUE(flusher.flush({}, {}));
}

}  // namespace
}  // namespace quorvel::devserver
