// `quorvel login` as a process, with its standard input scripted and the
// reference server running in the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileutil.h"
#include "base/json.h"
#include "devserver/server.h"
#include "synccore/remote/api.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

const std::string kPrompts =
    "Email: Sending verification code...\n"
    "Verification code sent to your email.\n"
    "Enter verification code: ";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = devserver::Server::Start({.fixedCode = "123456"});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  ProcessResult login(const std::string& input, std::string home = "") {
    if (home.empty()) home = home_.path();
    return testutil::runProcess(
        {QUORVEL_BIN, "login"},
        {.env = testutil::isolatedEnv(home), .cwd = home_.path(), .input = input});
  }

  std::string configPath() const { return home_ / ".quorvel/config.json"; }
  Json config() const { return json::parse(readFile(configPath()).value()).value(); }

  std::string serverPrompt(const std::string& current = "http://localhost:8080") const {
    return "Server URL [" + current + "]: ";
  }

  testutil::TempDir home_;
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(LoginTest, SignsInAndSavesTheAccount) {
  // Surrounding blanks are trimmed; a trailing "/" stays in the saved address.
  ProcessResult r = login("  " + server_->url() + "/ \n\t ann@example.com  \n 123456 \n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Json saved = config();
  const std::string email = saved.value("email", "");
  EXPECT_EQ(email, "ann@example.com");
  EXPECT_EQ(saved.value("server_url", ""), server_->url() + "/");
  EXPECT_EQ(saved.value("sync_dir", ""), home_ / "Quorvel");
  EXPECT_FALSE(saved.value("user_id", "").empty());
  const std::string token = saved.value("token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(NewAPIClient(server_->url(), token)->ListFolders(""));

  const std::string prefix = serverPrompt() + kPrompts + "Logged in as ";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (ann@example.com)\nSync directory: " + (home_ / "Quorvel") + "\n"))
      << r.out;
}

TEST_F(LoginTest, EmptyServerAnswerKeepsTheConfiguredAddress) {
  home_.write(".quorvel/config.json", R"({"server_url":")" + server_->url() +
                                          R"(","sync_dir":"/data/sync","token":"old"})");
  ProcessResult r = login("\nann@example.com\n123456\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(serverPrompt(server_->url()) + kPrompts)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nSync directory: /data/sync\n")) << r.out;
  const Json saved = config();
  EXPECT_EQ(saved.value("server_url", ""), server_->url());
  EXPECT_EQ(saved.value("sync_dir", ""), "/data/sync");
  EXPECT_NE(saved.value("token", ""), "old");
}

TEST_F(LoginTest, FailuresLeaveTheConfigurationUntouched) {
  const std::string before = R"({"server_url":"http://old.example","token":"old-token"})";
  home_.write(".quorvel/config.json", before);
  const std::string url = server_->url();
  struct Case {
    std::string name;
    std::string input;
    std::function<void()> fault;
    std::string out;
    std::string err;  // exact, or a prefix when it ends with "*"
  };
  const std::string ask = serverPrompt("http://old.example");
  const std::string askCode = ask + kPrompts;
  const Case cases[] = {
      // Input that ends at a prompt ends the prompt's line before the error.
      {"no input at all", "", nullptr, ask + "\n", "Error: failed to read server URL: EOF\n"},
      {"blank e-mail", url + "\n   \n", nullptr, ask + "Email: ", "Error: email is required\n"},
      {"input ends before the e-mail", url + "\n", nullptr, ask + "Email: \n",
       "Error: failed to read email: EOF\n"},
      {"input ends before the code", url + "\nann@example.com\n", nullptr, askCode + "\n",
       "Error: failed to read verification code: EOF\n"},
      {"code without a line break", url + "\nann@example.com\n123456", nullptr, askCode + "\n",
       "Error: failed to read verification code: EOF\n"},
      {"blank code", url + "\nann@example.com\n \t \n", nullptr, askCode,
       "Error: code is required\n"},
      {"wrong code", url + "\nann@example.com\n654321\n", nullptr, askCode,
       "Error: verification failed: API error (4*"},
      {"server refuses the code request", url + "\nann@example.com\n123456\n",
       [&] { server_->faults().failNext("/api/auth/send-code", 1, 503, R"({"error":"down"})"); },
       ask + "Email: Sending verification code...\n",
       "Error: failed to send code: API error (503): {\"error\":\"down\"}\n"},
      {"verify answer not decodable", url + "\nann@example.com\n123456\n",
       [&] { server_->faults().failNext("/api/auth/verify", 1, 200, R"({"user":[]})"); }, askCode,
       "Error: verification failed: json: *"},
      {"no server there", "http://127.0.0.1:1\nann@example.com\n123456\n", nullptr,
       ask + "Email: Sending verification code...\n",
       "Error: failed to send code: POST \"http://127.0.0.1:1/api/auth/send-code\": *"},
  };
  for (const Case& c : cases) {
    if (c.fault) c.fault();
    ProcessResult r = login(c.input);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(home_.read(".quorvel/config.json"), before) << c.name;
    server_->faults().clear();
  }
}

// Addresses that cannot be a sync server's: one without a scheme is refused
// at its prompt, which then offers the address meant; a path that answers
// 404 and TLS asked of a port without it are said to lead to no server.
TEST_F(LoginTest, AddressesThatLeadToNoServer) {
  const std::string url = server_->url();
  ASSERT_TRUE(url.starts_with("http://")) << url;
  const std::string authority = url.substr(7);
  const std::string noScheme =
      "The server address must begin with http:// or https://. Did you mean " + url + "?";
  struct Case {
    std::string input;
    int code;
    std::string err;  // the first line of standard error
    std::string outStart;
  };
  const Case cases[] = {
      {authority + "\n", 1, noScheme, serverPrompt() + serverPrompt(url) + "\n"},
      {authority + "\n\nann@example.com\n123456\n", 0, noScheme,
       serverPrompt() + serverPrompt(url) + "Email: "},
      {"ftp://sync.example.com\n", 1,
       "The server address must begin with http:// or https://. Did you mean "
       "https://sync.example.com?",
       serverPrompt() + serverPrompt("https://sync.example.com") + "\n"},
      {"http://\n", 1,
       "\"http://\" names no server: type an address such as https://sync.example.com or "
       "http://127.0.0.1:8080",
       serverPrompt() + serverPrompt() + "\n"},
      {url + "/nothing\nann@example.com\n", 1,
       "Error: failed to send code: there is no sync server at " + url +
           "/nothing: it answers 404 Not Found to " + url +
           "/nothing/api/auth/send-code; check the server address",
       serverPrompt() + "Email: Sending verification code...\n"},
      {"https://" + authority + "/\nann@example.com\n", 1,
       "Error: failed to send code: there is no sync server with TLS at https://" + authority +
           ": the port answers without TLS; did you mean " + url + "/?",
       serverPrompt() + "Email: Sending verification code...\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = login(c.input);
    EXPECT_EQ(r.exitCode, c.code) << c.input << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.input;
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << c.input << "\n" << r.out;
    if (c.code == 0) {
      EXPECT_EQ(config().value("server_url", ""), url);
      std::filesystem::remove(configPath());
    } else {
      EXPECT_FALSE(std::filesystem::exists(configPath())) << c.input;
    }
  }
}

TEST_F(LoginTest, DamagedConfigurationFailsBeforeAnyPrompt) {
  const std::string damaged = R"({"server_url": "http://x", )";
  home_.write(".quorvel/config.json", damaged);
  ProcessResult r = login(server_->url() + "\nann@example.com\n123456\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: the configuration file " + configPath() + " is damaged"))
      << r.err;
  EXPECT_EQ(home_.read(".quorvel/config.json"), damaged);
}

TEST_F(LoginTest, SaveFailureIsReported) {
  // A home below /proc, where nothing can be created.
  ProcessResult r = login(server_->url() + "\nann@example.com\n123456\n", "/proc/self/no-home");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to save config: ")) << r.err;
  EXPECT_FALSE(r.out.ends_with("\n")) << r.out;  // no success lines after the code prompt
}

}  // namespace
}  // namespace quorvel::cli
