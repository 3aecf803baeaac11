// Whose sync directory it is: `quorvel login` as another account or against
// another server while a daemon syncs, the start that follows, and a login
// the server stops taking while the daemon runs. The real binary against
// the reference server in this process.
#include <filesystem>

#include "base/fileutil.h"
#include "cli/daemon_fixture.h"
#include "synccore/state/sync_owner.h"

namespace quorvel::cli {
namespace {

constexpr const char* kCode = "123456";
constexpr int kFiles = 8;

class AccountTest : public DaemonFixture {
 protected:
  void SetUp() override {
    server_ = devserver::Server::Start({.fixedCode = kCode}).value();
    token_ = server_->issueToken("user@example.com").value();
  }
  // A detached daemon that a start which should have been refused left.
  void TearDown() override { run({"stop"}); }

  // `quorvel login` at serverURL as email; the token it got becomes the
  // one the fixture lists the server with.
  testutil::ProcessResult login(const std::string& serverURL, const std::string& email) {
    testutil::ProcessOptions o = options();
    o.input = fmt::format("{}\n{}\n{}\n", serverURL, email, kCode);
    testutil::ProcessResult r = testutil::runProcess({QUORVEL_BIN, "login"}, o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Json config = json::parse(readFile(home_ / ".quorvel/config.json").value()).value();
    token_ = config.value("token", "");
    return r;
  }

  std::string syncDir() const { return home_ / "Quorvel"; }
  std::string configFile() const { return home_ / ".quorvel/config.json"; }

  void writeLocalFiles() const {
    for (int i = 0; i < kFiles; ++i) home_.write(fmt::format("Quorvel/f{}.txt", i), "content");
  }
  int localFiles() const {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      n += std::filesystem::exists(fmt::format("{}/f{}.txt", syncDir(), i)) ? 1 : 0;
    }
    return n;
  }

  // Starts the daemon as the logged-in account and waits until the local
  // files are on the server.
  std::unique_ptr<testutil::Process> startAndSync() {
    auto daemon = startDaemon();
    EXPECT_TRUE(waitUntil([&] { return serverFiles().size() == static_cast<size_t>(kFiles); }))
        << daemon->err();
    return daemon;
  }

  // The refusal of a start as `wanted` in a directory of `owner`.
  std::string refusal(const std::string& owner, const std::string& ownerServer,
                      const std::string& wanted, const std::string& wantedServer) const {
    return fmt::format(
        "Error: the sync directory {0} belongs to {1} on {2}, not to {3} on {4}: choose another "
        "sync_dir in {5}, or move {0} away, then start again\n",
        syncDir(), owner, ownerServer, wanted, wantedServer, configFile());
  }

  // Each way to start refuses with the message, and every file stays.
  void expectEveryStartRefused(const std::string& message) {
    for (const char* flag : {"-f", "", "--confirm-deletions"}) {
      std::vector<std::string> args = {"start"};
      if (*flag) args.emplace_back(flag);
      const testutil::ProcessResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << flag;
      EXPECT_EQ(r.err, message) << flag;
      EXPECT_EQ(localFiles(), kFiles) << flag;
    }
  }
};

TEST_F(AccountTest, ALoginAsAnotherAccountLeavesTheSyncDirectoryAlone) {
  login(server_->url() + "/", "first@example.com");
  writeLocalFiles();
  auto daemon = startAndSync();
  const std::string firstToken = token_;
  const std::string firstId =
      json::parse(readFile(configFile()).value()).value().value("user_id", "");
  const SyncOwner recorded{
      .serverURL = server_->url(), .userID = firstId, .email = "first@example.com"};
  EXPECT_EQ(readSyncOwner(syncDir()).value(), recorded);

  // The login says that the daemon goes on as before, and what the next
  // start will say; status shows whom the daemon syncs as.
  const testutil::ProcessResult r = login(server_->url(), "second@example.com");
  EXPECT_TRUE(r.out.ends_with(fmt::format(
      "The daemon (PID {}) still syncs as first@example.com on {}/ until it is restarted: run "
      "'quorvel stop', then 'quorvel start'\n",
      daemon->pid(), server_->url())))
      << r.out;
  const std::string refused =
      refusal("first@example.com", server_->url(), "second@example.com", server_->url());
  EXPECT_EQ(r.err, "Warning: " + refused.substr(std::string_view("Error: ").size()));
  const testutil::ProcessResult status = run({"status"});
  EXPECT_TRUE(status.out.starts_with(fmt::format(
      "Account:  first@example.com (logged in now: second@example.com, used from the next "
      "start)\n"
      "Server:   {}\n",
      server_->url())))
      << status.out;
  const Json j = statusJson();
  EXPECT_EQ(j["account"], "second@example.com");
  EXPECT_EQ(j["syncs_as"]["account"], "first@example.com");
  EXPECT_EQ(j["syncs_as"]["server"], server_->url() + "/");
  stopDaemon(*daemon);

  expectEveryStartRefused(refused);
  EXPECT_TRUE(serverFiles().empty());  // second's account
  token_ = firstToken;
  EXPECT_EQ(serverFiles().size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(readSyncOwner(syncDir()).value(), recorded);

  // Moved away, the old directory leaves room for the new account's own.
  std::filesystem::rename(syncDir(), home_ / "Quorvel-first");
  daemon = startDaemon();
  stopDaemon(*daemon);
  EXPECT_EQ(readSyncOwner(syncDir()).value()->email, "second@example.com");
}

TEST_F(AccountTest, ALoginAgainstAnotherServerIsRefusedAsWell) {
  auto other = devserver::Server::Start({.fixedCode = kCode}).value();
  login(server_->url(), "first@example.com");
  writeLocalFiles();
  auto daemon = startAndSync();
  stopDaemon(*daemon);

  // A directory synced by a version that kept no owner is claimed by the
  // first daemon that starts in it.
  ASSERT_TRUE(std::filesystem::remove(syncOwnerPath(syncDir())));
  daemon = startDaemon();
  stopDaemon(*daemon);
  const auto owner = readSyncOwner(syncDir());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner.value()->serverURL, server_->url());

  login(other->url(), "first@example.com");
  expectEveryStartRefused(
      refusal("first@example.com", server_->url(), "first@example.com", other->url()));
  EXPECT_TRUE(NewAPIClient(other->url(), token_)->ListFolders("").value().empty());
}

// A server restarted with new data no longer knows the token: the status
// and the log tell the user to log in again, not that the daemon is
// offline.
TEST_F(AccountTest, ARefusedLoginIsAnErrorNotOffline) {
  logIn();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return statusJson()["state"] == "idle"; })) << statusJson();
  const uint16_t port = server_->port();
  server_.reset();
  server_ = devserver::Server::Start({.port = port}).value();

  ASSERT_TRUE(waitUntil([&] { return statusJson()["state"] == "error"; }, 30s)) << statusJson();
  constexpr std::string_view kRefused = "the server refused the login; run 'quorvel login' again";
  const Json j = statusJson();
  EXPECT_TRUE(j["last_error"].get<std::string>().starts_with(kRefused)) << j;
  const std::string text = run({"status"}).out;
  EXPECT_NE(text.find(fmt::format("\nState:    error\nLast error: {}: ", kRefused)),
            std::string::npos)
      << text;
  const std::string log = readFile(home_ / ".quorvel/logs/quorvel.log").value_or("");
  EXPECT_NE(log.find(fmt::format("level=WARN msg=\"{}\"", kRefused)), std::string::npos) << log;
  stopDaemon(*daemon);
}

}  // namespace
}  // namespace quorvel::cli
