// A file on one device and a directory of the same name on another: both
// are kept, the directory at the name and the file beside it, on every side.
#include <filesystem>

#include <gtest/gtest.h>

#include "synccore/log/logger.h"
#include "synccore/testing/cycle_fixture.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class ClashTest : public CycleFixture {
 protected:
  // A second device on the same account.
  std::unique_ptr<EngineRig> deviceB() {
    FolderResolver resolver(remote_);
    auto rig = std::make_unique<EngineRig>(server_->url(), token_, other_.path(), engineOptions(),
                                           resolver.Load().value());
    EXPECT_TRUE(rig->stateStore().Load());
    EXPECT_TRUE(rig->folderResolver().Load());
    return rig;
  }
  // The names in a directory of a sync dir.
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != ".quorvel") out.insert(e.path().filename().string());
    }
    return out;
  }

  testutil::TempDir other_;
};

TEST_F(ClashTest, AFileAndADirectoryOfTheSameNameAreBothKept) {
  ASSERT_TRUE(syncOnce());  // the root folder exists for both devices
  writeLocal("/clash", "a file");
  other_.write("clash/inner.txt", "inside");
  log::Capture logs;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(newEngine()->initialSync());
    ASSERT_TRUE(deviceB()->initialSync());
  }

  // Every side: the directory at the name, the file beside it under one
  // conflict name (the same on both devices).
  const std::set<std::string> here = names(syncDir_.path()), there = names(other_.path());
  EXPECT_EQ(here, there);
  ASSERT_EQ(here.size(), 2u);
  const std::string copy = *std::next(here.begin());
  EXPECT_TRUE(copy.starts_with("clash (conflict - file - ")) << copy;
  EXPECT_EQ(readLocal("/" + copy), "a file");
  EXPECT_EQ(other_.read(copy), "a file");
  EXPECT_EQ(readLocal("/clash/inner.txt"), "inside");
  const auto files = remoteFiles();
  EXPECT_FALSE(files.contains("/clash"));
  EXPECT_TRUE(files.contains("/" + copy));
  EXPECT_TRUE(files.contains("/clash/inner.txt"));
  EXPECT_EQ(logs.count("Error "), 0);

  // Settled: a further round changes nothing.
  logs.clear();
  ASSERT_TRUE(newEngine()->initialSync());
  ASSERT_TRUE(deviceB()->initialSync());
  EXPECT_EQ(logs.find("file and folder at the same path; the file moved aside").size(), 0u);
  EXPECT_EQ(names(syncDir_.path()), here);
}

}  // namespace
}  // namespace quorvel
