// Scenarios beyond the change matrix: nested directories, empty files, a
// file replaced by a directory and back, awkward names, daemons killed and
// restarted, the server restarted, the notification channel dropped. Each
// ends with the shared checker; nothing here asserts a final tree by hand.
#include <signal.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using Scenario = E2ETest;

TEST_F(Scenario, NestedDirectories) {
  E2E_ASSERT_OK(rec.write(A(), "/top.txt", "top\n"));
  E2E_ASSERT_OK(rec.write(A(), "/a/one.txt", "one\n"));
  E2E_ASSERT_OK(cluster->startAll());
  // Deep trees made while both run, on both sides.
  E2E_ASSERT_OK(rec.write(A(), "/a/b/c/d/deep.txt", "deep\n"));
  E2E_ASSERT_OK(rec.write(B(), "/x/y/z/other.txt", "other\n"));
  E2E_ASSERT_OK(rec.write(B(), "/a/b/mid.txt", "mid\n"));
  ASSERT_NO_FATAL_FAILURE(converge());

  // Edits and deletions deep down from the other side, and a whole subtree
  // removed.
  E2E_ASSERT_OK(rec.write(B(), "/a/b/c/d/deep.txt", "deep, edited by B\n"));
  E2E_ASSERT_OK(rec.remove(A(), "/x"));
  E2E_ASSERT_OK(rec.write(A(), "/a/b/c/d/e/f/new.txt", "new\n"));
  ASSERT_NO_FATAL_FAILURE(converge());

  // The same while B is stopped.
  E2E_ASSERT_OK(B().stop());
  E2E_ASSERT_OK(rec.remove(A(), "/a/b/c"));
  E2E_ASSERT_OK(rec.write(A(), "/p/q/r/offline.txt", "made while B was away\n"));
  E2E_ASSERT_OK(rec.write(B(), "/a/b/mid.txt", "mid, edited offline by B\n"));
  E2E_ASSERT_OK(cluster->settle());  // A's changes are on the server before B starts
  E2E_ASSERT_OK(B().start());
  converge();
}

TEST_F(Scenario, EmptyFiles) {
  E2E_ASSERT_OK(rec.write(A(), "/filled.txt", "something\n"));
  E2E_ASSERT_OK(cluster->startAll());
  E2E_ASSERT_OK(rec.write(A(), "/empty.txt", ""));
  E2E_ASSERT_OK(rec.write(A(), "/dir/also-empty", ""));
  E2E_ASSERT_OK(rec.write(B(), "/filled.txt", ""));  // emptied
  ASSERT_NO_FATAL_FAILURE(converge());

  E2E_ASSERT_OK(rec.write(B(), "/empty.txt", "no longer empty\n"));
  E2E_ASSERT_OK(rec.remove(B(), "/dir/also-empty"));
  E2E_ASSERT_OK(rec.write(A(), "/filled.txt", "filled again\n"));
  converge();
}

// A path that changes from a file to a directory, with the other side
// running or stopped.
class FileDirectorySwap : public E2ETest, public ::testing::WithParamInterface<bool> {
 protected:
  bool offline() const { return GetParam(); }
};

TEST_P(FileDirectorySwap, FileReplacedByDirectory) {
  E2E_ASSERT_OK(rec.write(A(), "/thing", "a file\n"));
  E2E_ASSERT_OK(rec.write(A(), "/other.txt", "unrelated\n"));
  E2E_ASSERT_OK(cluster->startAll());

  if (offline()) E2E_ASSERT_OK(B().stop());
  E2E_ASSERT_OK(rec.remove(A(), "/thing"));
  E2E_ASSERT_OK(rec.write(A(), "/thing/now-a-dir.txt", "thing is a directory\n"));
  if (offline()) {
    E2E_ASSERT_OK(cluster->settle());  // A's changes are on the server before B starts
    E2E_ASSERT_OK(B().start());
  }
  converge();
}

// The server keeps a folder whose files are all gone, so it lists a folder
// and a file of the same name: the file must win on every side.
TEST_P(FileDirectorySwap, DirectoryReplacedByFile) {
  E2E_ASSERT_OK(rec.write(A(), "/box/inside.txt", "inside\n"));
  E2E_ASSERT_OK(cluster->startAll());

  if (offline()) E2E_ASSERT_OK(B().stop());
  E2E_ASSERT_OK(rec.remove(A(), "/box"));
  E2E_ASSERT_OK(rec.write(A(), "/box", "box is a file\n"));
  if (offline()) {
    E2E_ASSERT_OK(cluster->settle());  // A's changes are on the server before B starts
    E2E_ASSERT_OK(B().start());
  }
  converge();
}

INSTANTIATE_TEST_SUITE_P(Swap, FileDirectorySwap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OtherSideStopped")
                                             : std::string("BothRunning");
                         });

TEST_F(Scenario, AwkwardNames) {
  const std::vector<std::string> fromA = {
      "/with space.txt",
      "/-leading-dash.txt",
      "/--help",
      "/dir with spaces/-x y.txt",
      "/\xc3\xbc"
      "mlaut-\xc3\x9f.txt",                                      // ümlaut-ß.txt
      "/\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95\xe3\x82\xa1.txt",  // 日本/ファ.txt
  };
  const std::vector<std::string> fromB = {
      "/ trailing and leading space .txt",
      "/-d/-e/-f",
      "/caf\xc3\xa9 \xf0\x9f\x8e\x89.md",  // café 🎉.md
      "/quote's & (brackets) [1] {2} #3 %20.txt",
  };
  E2E_ASSERT_OK(cluster->startAll());
  for (const auto& p : fromA) E2E_ASSERT_OK(rec.write(A(), p, "A wrote " + p + "\n"));
  for (const auto& p : fromB) E2E_ASSERT_OK(rec.write(B(), p, "B wrote " + p + "\n"));
  ASSERT_NO_FATAL_FAILURE(converge());

  // Each side edits half of the other's files and deletes the rest.
  for (size_t i = 0; i < fromA.size(); ++i) {
    if (i % 2 == 0)
      E2E_ASSERT_OK(rec.write(B(), fromA[i], "B edited " + fromA[i] + "\n"));
    else
      E2E_ASSERT_OK(rec.remove(B(), fromA[i]));
  }
  for (size_t i = 0; i < fromB.size(); ++i) {
    if (i % 2 == 0)
      E2E_ASSERT_OK(rec.write(A(), fromB[i], "A edited " + fromB[i] + "\n"));
    else
      E2E_ASSERT_OK(rec.remove(A(), fromB[i]));
  }
  converge();
}

// A daemon that ends by a signal while the other side changes things
// catches up when it is started again (SIGKILL leaves its PID file and
// whatever it had not saved).
class KilledDaemon : public E2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledDaemon, CatchesUpAfterRestart) {
  E2E_ASSERT_OK(rec.write(A(), "/shared.txt", "base\n"));
  E2E_ASSERT_OK(rec.write(A(), "/gone.txt", "to be deleted\n"));
  E2E_ASSERT_OK(cluster->startAll());

  E2E_ASSERT_OK(rec.write(B(), "/from-b.txt", "B, just before the end\n"));
  E2E_ASSERT_OK(B().kill(GetParam()));
  E2E_ASSERT_OK(rec.write(A(), "/shared.txt", "A edited while B was down\n"));
  E2E_ASSERT_OK(rec.remove(A(), "/gone.txt"));
  E2E_ASSERT_OK(rec.write(B(), "/offline-b.txt", "B wrote while down\n"));
  E2E_ASSERT_OK(B().start());
  converge();
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledDaemon, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGKILL ? std::string("Sigkill")
                                                        : std::string("Sigterm");
                         });

// The server goes away while both sides change files, and comes back on the
// same port with the same data: both clients reconnect and catch up.
TEST_F(Scenario, ServerRestart) {
  E2E_ASSERT_OK(rec.write(A(), "/before.txt", "before\n"));
  E2E_ASSERT_OK(cluster->startAll());

  cluster->stopServer();
  E2E_ASSERT_OK(rec.write(A(), "/during-a.txt", "A while the server was down\n"));
  E2E_ASSERT_OK(rec.write(B(), "/before.txt", "B edited while the server was down\n"));
  // Let both daemons try and fail before the server is back.
  for (Client* c : {&A(), &B()}) {
    const auto deadline = std::chrono::steady_clock::now() + cluster->options().timeout;
    while (c->logCount("WebSocket disconnected") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  E2E_ASSERT_OK(cluster->startServer());
  converge();
}

// A daemon restarted while the server is down cannot compare with it, yet
// the file written while it was stopped waits and is counted as pending;
// once the server is back it goes up and nothing is pending any more.
TEST_F(Scenario, PendingCountsAFileWrittenBeforeAnOfflineRestart) {
  E2E_ASSERT_OK(rec.write(A(), "/before.txt", "before\n"));
  E2E_ASSERT_OK(A().start());
  ASSERT_NO_FATAL_FAILURE(converge());

  cluster->stopServer();
  E2E_ASSERT_OK(A().stop());
  E2E_ASSERT_OK(rec.write(A(), "/offline.txt", "written while everything was down\n"));
  E2E_ASSERT_OK(A().start(false));
  const auto pending = [&]() -> std::optional<int64_t> {
    auto out = A().command({"status", "--json"});
    if (!out) return std::nullopt;
    auto j = json::parse(*out);
    if (!j || !(*j)["pending"].is_number_integer()) return std::nullopt;
    return (*j)["pending"].get<int64_t>();
  };
  E2E_ASSERT_OK(cluster->waitUntil([&] { return pending() == 1; }, "1 pending while offline"));
  auto text = A().command({"status"});
  E2E_ASSERT_OK(text);
  EXPECT_NE(text->find("\nPending:  1 change\n"), std::string::npos) << *text;

  E2E_ASSERT_OK(cluster->startServer());
  ASSERT_NO_FATAL_FAILURE(converge());
  E2E_ASSERT_OK(cluster->waitUntil([&] { return pending() == 0; }, "nothing pending"));
}

}  // namespace
}  // namespace quorvel::e2e
