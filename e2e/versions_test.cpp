// Versions through the real binary on two devices: what sync replaces or
// deletes on one device is kept there, `quorvel restore` puts it back, and
// the restored file reaches the other device as an edit.
#include <filesystem>
#include <string>

#include "base/fileutil.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;

class Versions : public E2ETest {
 protected:
  // The content of sync path p on c, or "(none)".
  static std::string contentOf(const Client& c, const std::string& p) {
    auto text = readFile(c.local(p));
    return text ? *text : "(none)";
  }
  Result<> waitFor(const Client& c, const std::string& p, const std::string& content) {
    return cluster->waitUntil([&] { return contentOf(c, p) == content; },
                              c.name() + " has " + p + " as \"" + content + "\"");
  }
  // Writes content to p on c (a plain write, as a user's program would).
  static void put(const Client& c, const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(c.local(p)).parent_path());
    ASSERT_TRUE(writeFileAtomic(c.local(p), content));
  }
};

TEST_F(Versions, ARemoteEditAndARemoteDeletionLeaveVersionsThatRestoreBringsBackToBothDevices) {
  put(A(), "/docs/report.txt", "first draft\n");
  put(A(), "/gone.txt", "keep me\n");
  // Above the batch size: downloaded alone, by another way to its name.
  const std::string bigOld(100000, 'o'), bigNew(100000, 'n');
  put(A(), "/big.bin", bigOld);
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(waitFor(B(), "/gone.txt", "keep me\n"));

  put(B(), "/docs/report.txt", "second draft\n");
  ASSERT_TRUE(fs::remove(B().local("/gone.txt")));
  put(B(), "/big.bin", bigNew);
  E2E_ASSERT_OK(waitFor(A(), "/big.bin", bigNew));
  E2E_ASSERT_OK(waitFor(A(), "/docs/report.txt", "second draft\n"));
  E2E_ASSERT_OK(waitFor(A(), "/gone.txt", "(none)"));

  auto listed = A().command({"versions", "/docs/report.txt"});
  E2E_ASSERT_OK(listed);
  EXPECT_NE(listed->find("  1  "), std::string::npos) << *listed;
  EXPECT_NE(listed->find("replaced by a download from the server"), std::string::npos) << *listed;
  auto deleted = A().command({"versions", "--deleted"});
  E2E_ASSERT_OK(deleted);
  EXPECT_NE(deleted->find("/gone.txt"), std::string::npos) << *deleted;
  EXPECT_EQ(deleted->find("/docs/report.txt"), std::string::npos) << *deleted;
  // B's deletion and edit kept nothing on B: B replaced nothing by sync.
  auto onB = B().command({"versions", "--deleted"});
  E2E_ASSERT_OK(onB);
  EXPECT_NE(onB->find("No deleted files"), std::string::npos) << *onB;

  E2E_ASSERT_OK(A().command({"restore", "/docs/report.txt"}));
  E2E_ASSERT_OK(A().command({"restore", A().local("/gone.txt")}));
  E2E_ASSERT_OK(A().command({"restore", "/big.bin"}));
  EXPECT_EQ(contentOf(A(), "/big.bin"), bigOld);
  EXPECT_EQ(contentOf(A(), "/docs/report.txt"), "first draft\n");
  EXPECT_EQ(contentOf(A(), "/gone.txt"), "keep me\n");
  E2E_ASSERT_OK(waitFor(B(), "/docs/report.txt", "first draft\n"));
  E2E_ASSERT_OK(waitFor(B(), "/gone.txt", "keep me\n"));
  E2E_ASSERT_OK(waitFor(B(), "/big.bin", bigOld));
  auto after = A().command({"versions", "--deleted"});
  E2E_ASSERT_OK(after);
  EXPECT_NE(after->find("No deleted files"), std::string::npos) << *after;
}

TEST_F(Versions, RestoreOverANewerEditKeepsTheEditAsAConflictCopy) {
  put(A(), "/notes.txt", "kept version\n");
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(waitFor(B(), "/notes.txt", "kept version\n"));
  put(B(), "/notes.txt", "from B\n");
  E2E_ASSERT_OK(waitFor(A(), "/notes.txt", "from B\n"));

  // Without A's daemon: restore needs none, and the edit is only here.
  E2E_ASSERT_OK(A().stop());
  put(A(), "/notes.txt", "newer edit on A\n");
  auto restored = A().command({"restore", "/notes.txt"});
  E2E_ASSERT_OK(restored);
  EXPECT_NE(restored->find("Your newer edit of /notes.txt is kept as"), std::string::npos)
      << *restored;
  EXPECT_EQ(contentOf(A(), "/notes.txt"), "kept version\n");
  std::string copy;
  for (const auto& e : fs::directory_iterator(A().syncDir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("notes (conflict")) copy = "/" + name;
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(contentOf(A(), copy), "newer edit on A\n");

  E2E_ASSERT_OK(A().start());
  E2E_ASSERT_OK(waitFor(B(), "/notes.txt", "kept version\n"));
  E2E_ASSERT_OK(waitFor(B(), copy, "newer edit on A\n"));
}

TEST_F(Versions, TheSizeBoundLetsTheOldestGoAndRestoreRefusesWhatIsNotKept) {
  // Room for two of the four-byte versions.
  const std::string config = A().home() + "/.quorvel/config.json";
  auto text = readFile(config);
  ASSERT_TRUE(text);
  std::string edited = *text;
  edited.insert(edited.rfind('}'), ",\n  \"versions_max_bytes\": 10\n");
  ASSERT_TRUE(writeFileAtomic(config, edited));

  put(B(), "/f.txt", "aaaa");
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(waitFor(A(), "/f.txt", "aaaa"));
  for (const char* next : {"bbbb", "cccc", "dddd", "eeee"}) {
    put(B(), "/f.txt", next);
    E2E_ASSERT_OK(waitFor(A(), "/f.txt", next));
  }
  auto listed = A().command({"versions", "/f.txt"});
  E2E_ASSERT_OK(listed);
  EXPECT_NE(listed->find("  2  "), std::string::npos) << *listed;
  EXPECT_EQ(listed->find("  3  "), std::string::npos) << *listed;

  auto refused = A().command({"restore", "/f.txt", "--version", "3"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Error: /f.txt has 2 versions: choose --version 1 to 2"),
            std::string::npos)
      << refused.error().message();
  auto none = A().command({"restore", "/never.txt"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("Error: no versions of /never.txt are kept"),
            std::string::npos);

  E2E_ASSERT_OK(A().command({"restore", "/f.txt", "--version", "2"}));
  EXPECT_EQ(contentOf(A(), "/f.txt"), "cccc");
  E2E_ASSERT_OK(waitFor(B(), "/f.txt", "cccc"));
}

}  // namespace
}  // namespace quorvel::e2e
