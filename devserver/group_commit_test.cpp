// Writes of several threads, forced into one shared transaction, against a
// real database file.
#include "devserver/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devserver/sqlite.h"
#include "testutil/tempdir.h"

namespace quorvel::devserver {
namespace {

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Db::Open(dir / "meta.sqlite").value();
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(
        db->exec("CREATE TABLE parents(name TEXT PRIMARY KEY);"
                 "CREATE TABLE rows(name TEXT PRIMARY KEY, parent TEXT REFERENCES "
                 "parents(name) DEFERRABLE INITIALLY DEFERRED)"));
    commits = std::make_unique<GroupCommit>(*db, mu);
  }

  // Inserts a row (under mu, as GroupCommit runs it); false when it fails.
  bool insert(const std::string& name, const char* parent = nullptr) {
    auto q = db->prepare("INSERT INTO rows(name, parent) VALUES(?, ?)");
    if (!q) return false;
    (*q)->bind(1, name);
    (*q)->bind(2, parent ? std::optional<std::string>(parent) : std::nullopt);
    return (*q)->run().has_value();
  }

  // The names in the table, read through a connection of its own.
  std::vector<std::string> stored() {
    auto reader = Db::Open(dir / "meta.sqlite").value();
    auto q = reader->prepare("SELECT name FROM rows ORDER BY name").value();
    std::vector<std::string> out;
    while (q->step().value()) out.push_back(q->text(0));
    return out;
  }

  // Runs writes[0] alone first; it holds its transaction open until every
  // other write waits, so that those share the next transaction. The
  // results in order.
  std::vector<Result<>> runTogether(const std::vector<std::function<bool()>>& writes) {
    std::vector<Result<>> results(writes.size());
    std::atomic<bool> firstRunning = false, othersWaiting = false;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      const std::function<bool()> first = [&] {
        firstRunning = true;
        while (!othersWaiting) std::this_thread::yield();
        return writes[0]();
      };
      results[0] = commits->run(first);
    });
    while (!firstRunning) std::this_thread::yield();
    for (size_t i = 1; i < writes.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = commits->run(writes[i]); });
    }
    while (commits->waiting() < writes.size() - 1) std::this_thread::yield();
    othersWaiting = true;
    for (std::thread& t : threads) t.join();
    return results;
  }

  testutil::TempDir dir;
  std::unique_ptr<Db> db;
  std::mutex mu;
  std::unique_ptr<GroupCommit> commits;
};

TEST_F(GroupCommitTest, AFailedWriteIsUndoneAloneAndTheOthersAreCommitted) {
  std::vector<std::function<bool()>> writes;
  writes.push_back([&] { return insert("first"); });
  for (int i = 0; i < 6; ++i) {
    writes.push_back([&, i] {
      // Every third write stores a row, then fails (a duplicate key).
      const std::string name = fmt::format("row {}", i);
      return insert(name) && (i % 3 != 0 || insert(name));
    });
  }
  for (const Result<>& r : runTogether(writes)) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored(), (std::vector<std::string>{"first", "row 1", "row 2", "row 4", "row 5"}));
}

TEST_F(GroupCommitTest, AFailedCommitFailsEveryWriteOfItsTransaction) {
  // The orphan row passes its statement; its deferred key check fails the
  // commit of the transaction it shares.
  auto results =
      runTogether({[&] { return insert("alone"); }, [&] { return insert("orphan", "missing"); },
                   [&] { return insert("bystander"); }});
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_FALSE(results[2]);
  EXPECT_NE(results[2].error().message().find("FOREIGN KEY"), std::string::npos)
      << results[2].error().message();
  EXPECT_EQ(stored(), std::vector<std::string>{"alone"});

  // The connection is usable again afterwards.
  const std::function<bool()> again = [&] { return insert("again"); };
  EXPECT_TRUE(commits->run(again));
  EXPECT_EQ(stored(), (std::vector<std::string>{"again", "alone"}));
}

}  // namespace
}  // namespace quorvel::devserver
