/*
 * Checks the owner record from the address rules up to whole claims. The first two tests run
 * tables of cases through the pure functions; the rest work on real files, with a temporary
 * directory per test. For a claim, an empty optional means the directory was granted, and a filled
 * one names the account that holds it.
 */
#include "synccore/state/sync_owner.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

TEST(SyncOwnerTest, ServerAddressesAreComparedWithoutTrailingSlashesOrCaseOfTheHost) {
  const struct {
    const char* given;
    const char* normalized;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {" HTTPS://Sync.Example.ORG/ ", "https://sync.example.org"},
      {"https://Example.org/Team/", "https://example.org/Team"},
      {"localhost:8080/", "localhost:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeServerURL(c.given), c.normalized) << c.given;
}

TEST(SyncOwnerTest, TheUserIdDecidesAndTheEmailStandsInWithoutIt) {
  const SyncOwner first{.serverURL = "http://s:1", .userID = "u1", .email = "first@example.com"};
  const struct {
    const char* what;
    SyncOwner wanted;
    bool same;
  } cases[] = {
      {"same account, address with a slash", {"http://S:1/", "u1", "first@example.com"}, true},
      {"same user under a new e-mail", {"http://s:1", "u1", "renamed@example.com"}, true},
      {"another user", {"http://s:1", "u2", "second@example.com"}, false},
      {"same e-mail, another user id (new server data)",
       {"http://s:1", "u9", "first@example.com"},
       false},
      {"another server", {"http://other:1", "u1", "first@example.com"}, false},
      {"no user id: the e-mail decides", {"http://s:1", "", "First@Example.com"}, true},
      {"no user id, another e-mail", {"http://s:1", "", "second@example.com"}, false},
      {"nothing to tell them apart", {"http://s:1", "", ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOwner(first, c.wanted), c.same) << c.what;
}

TEST(SyncOwnerTest, TheFirstClaimRecordsTheOwnerAndAnotherAccountIsTurnedAway) {
  testutil::TempDir dir;
  const SyncOwner first{
      .serverURL = "http://127.0.0.1:8080/", .userID = "u1", .email = "first@example.com"};
  ASSERT_EQ(claimSyncDir(dir.path(), first).value(), std::nullopt);
  const SyncOwner recorded{
      .serverURL = "http://127.0.0.1:8080", .userID = "u1", .email = "first@example.com"};
  EXPECT_EQ(readSyncOwner(dir.path()).value(), recorded);
  // The record has lost the trailing slash that first still carries, yet the claim succeeds
  // because both sides are normalized before comparing.
  EXPECT_EQ(claimSyncDir(dir.path(), first).value(), std::nullopt);

  const std::string before = readFile(syncOwnerPath(dir.path())).value();
  const SyncOwner second{.serverURL = first.serverURL, .userID = "u2", .email = "second@x.org"};
  EXPECT_EQ(claimSyncDir(dir.path(), second).value(), recorded);
  // The id is the recorded one, but the server is compared first, so u1 on another host is a
  // different account.
  const SyncOwner elsewhere{.serverURL = "http://10.0.0.2:8080", .userID = "u1"};
  EXPECT_EQ(claimSyncDir(dir.path(), elsewhere).value(), recorded);
  EXPECT_EQ(readFile(syncOwnerPath(dir.path())).value(), before);
}

// A record made from a configuration without the user id is completed
// once the account's daemon knows it.
TEST(SyncOwnerTest, AClaimOfTheOwnerCompletesItsRecord) {
  testutil::TempDir dir;
  ASSERT_TRUE(writeSyncOwner(dir.path(), {.serverURL = "http://s:1", .email = "a@example.com"}));
  const SyncOwner full{.serverURL = "http://s:1", .userID = "u1", .email = "a@example.com"};
  // The record has no id, so the two are matched by e-mail; the claim then adds u1.
  ASSERT_EQ(claimSyncDir(dir.path(), full).value(), std::nullopt);
  EXPECT_EQ(readSyncOwner(dir.path()).value(), full);
}

TEST(SyncOwnerTest, ADamagedRecordIsAnErrorNotAnOwnerlessDirectory) {
  testutil::TempDir dir;
  EXPECT_EQ(readSyncOwner(dir.path()).value(), std::nullopt);
  // In order: a number where a string is expected, an array instead of an object, no server
  // address, and text cut off after a key.
  for (const std::string text : {"{\"server_url\": 5}", "[]", "{}", "{\"server_url\":"}) {
    SCOPED_TRACE(text);
    dir.write(".quorvel/account.json", text);
    EXPECT_FALSE(readSyncOwner(dir.path()));
    EXPECT_FALSE(claimSyncDir(dir.path(), {.serverURL = "http://s:1", .userID = "u1"}));
    // A failed read must end the claim before any write, or the claimant's record would replace
    // the damaged one.
    EXPECT_EQ(readFile(syncOwnerPath(dir.path())).value(), text);
  }
}

}  // namespace
}  // namespace quorvel
