// `quorvel activity` through the real binary on two devices: what device A
// did in a mixed run (an upload, a download, a deletion each way, a move, a
// conflict) is listed newest first with its direction and size, across a
// restart of A's daemon; -n and --json; and the line before anything synced.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using Activity = E2ETest;

struct Listed {
  std::string direction;
  std::string path;
  int64_t size = 0;  // -1 in an expectation: not compared
  std::string from;

  bool operator==(const Listed& o) const {
    return direction == o.direction && path == o.path && from == o.from &&
           (size == o.size || size < 0 || o.size < 0);
  }
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << l.direction << " " << l.path << " " << l.size << " " << l.from;
}

TEST_F(Activity, AMixedRunIsListedNewestFirstAcrossARestart) {
  const auto settle = [&] {
    auto settled = cluster->settle();
    ASSERT_TRUE(settled) << settled.error().message();
  };
  auto empty = A().command({"activity"});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "Nothing synced yet\n");

  E2E_ASSERT_OK(rec.write(A(), "/mine.txt", "mine\n"));
  E2E_ASSERT_OK(rec.write(A(), "/theirs.txt", "theirs, 12\n"));
  E2E_ASSERT_OK(rec.write(A(), "/old.txt", "moved content\n"));
  E2E_ASSERT_OK(rec.write(A(), "/both.txt", "base\n"));
  E2E_ASSERT_OK(cluster->startAll());
  settle();
  // Each step settles before the next, so that their order is known.
  E2E_ASSERT_OK(rec.write(A(), "/up.txt", "uploaded, 13\n"));
  settle();
  E2E_ASSERT_OK(rec.write(B(), "/down.txt", "down 7\n"));
  settle();
  E2E_ASSERT_OK(rec.remove(A(), "/mine.txt"));
  settle();
  E2E_ASSERT_OK(rec.remove(B(), "/theirs.txt"));
  settle();
  E2E_ASSERT_OK(rec.rename(A(), "/old.txt", "/new.txt"));
  settle();
  // Both sides edit one file while A's daemon is down; its next start finds
  // the conflict.
  E2E_ASSERT_OK(A().stop());
  E2E_ASSERT_OK(rec.write(B(), "/both.txt", "edited there\n"));
  E2E_ASSERT_OK(cluster->waitUntil(
      [&] {
        const Observation o = cluster->observe();
        return o.serverError.empty() && o.server == o.clients[1].local.files;
      },
      "B's edit on the server"));
  E2E_ASSERT_OK(rec.write(A(), "/both.txt", "edited here, 17\n"));
  E2E_ASSERT_OK(A().start());
  converge();

  auto text = A().command({"activity"});
  ASSERT_TRUE(text) << text.error().message();
  std::cout << "quorvel activity on A:\n" << *text;
  auto listedJson = A().command({"activity", "--json"});
  ASSERT_TRUE(listedJson) << listedJson.error().message();
  auto parsed = json::parse(*listedJson);
  ASSERT_TRUE(parsed) << *listedJson;
  ASSERT_TRUE(parsed->is_array());
  std::vector<Listed> listed;
  for (const Json& item : *parsed) {
    ASSERT_TRUE(item.contains("time") && item["time"].is_string()) << item.dump();
    listed.push_back({item["direction"].get<std::string>(), item["path"].get<std::string>(),
                      item["size"].get<int64_t>(), item.value("from", "")});
  }
  // The steps, newest first (a file deleted here is as large as its
  // records last said; one uploaded by a full cycle has none to tell); what else A did (its first
  // uploads, the conflict copy) may stand between them.
  const std::vector<Listed> steps = {{"conflict", "/both.txt", 16, ""},
                                     {"move", "/new.txt", 14, "/old.txt"},
                                     {"deleted here", "/theirs.txt", 11, ""},
                                     {"deleted there", "/mine.txt", -1, ""},
                                     {"down", "/down.txt", 7, ""},
                                     {"up", "/up.txt", 13, ""}};
  std::vector<Listed> found;
  for (const Listed& l : listed) {
    if (std::find(steps.begin(), steps.end(), l) != steps.end()) found.push_back(l);
  }
  EXPECT_EQ(found, steps) << *text;
  // Nothing else is a deletion or a move.
  for (const Listed& l : listed) {
    if (l.direction != "up" && l.direction != "down") {
      EXPECT_NE(std::find(steps.begin(), steps.end(), l), steps.end()) << l;
    }
  }
  // The first uploads come before every step.
  ASSERT_GE(listed.size(), 8u);
  EXPECT_EQ(listed.back().direction, "up");

  auto two = A().command({"activity", "-n", "2"});
  ASSERT_TRUE(two) << two.error().message();
  const std::string lines = text->substr(0, text->find('\n', text->find('\n') + 1) + 1);
  EXPECT_EQ(*two, lines);
}

TEST_F(Activity, BadCountsAreRefused) {
  for (const std::string count : {"0", "-3", "x", "2x"}) {
    SCOPED_TRACE(count);
    auto r = A().command({"activity", "-n", count});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Error: \"" + count + "\" is no count"), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace quorvel::e2e
