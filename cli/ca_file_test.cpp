// The program as a process against the reference server behind a
// certificate of the test's own authority: trusted through ca_file or the
// standard variables, refused without them, and login asking for the
// authority's file.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/fileutil.h"
#include "cli/daemon_fixture.h"
#include "synccore/remote/trust.h"
#include "testutil/test_ca.h"

namespace quorvel::cli {
namespace {

using testutil::ProcessResult;

// The tests wait for this exact text on the daemon's output before they look at files.
const std::string kStarted = "Quorvel sync started. Press Ctrl+C to stop.\n";

// The prompts run on without line breaks because the answers come from the process input and are
// not echoed into its output.
const std::string kSignIn =
    "Email: Sending verification code...\n"
    "Verification code sent to your email.\n"
    "Enter verification code: ";

// Gives each test its own certificate authority, TLS server and home directory, and runs the
// program in that home. The tests differ in how the program learns of the authority: through
// logIn's caFile, through env, or not at all. Members are destroyed in reverse order, so the
// server ends before the directories are removed.
class CaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testutil::makeTestCa(certs_.path()).value();
    // The fixed code is what the login tests type as their verification code.
    auto server = devserver::Server::Start(
        {.fixedCode = "123456", .tlsCertFile = ca_.certFile, .tlsKeyFile = ca_.keyFile});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    token_ = server_->issueToken("ann@example.com").value();
  }

  // A login to the server, trusting caFile (none when empty).
  void logIn(const std::string& caFile) const {
    // The configuration is written directly, so the daemon tests don't depend on the login
    // command. Without a caFile the key is absent rather than empty.
    Json config{{"server_url", server_->url()}, {"token", token_}, {"email", "ann@example.com"}};
    if (!caFile.empty()) config["ca_file"] = caFile;
    home_.write(".quorvel/config.json", config.dump());
  }

  // The home is also the working directory, so a relative answer such as "notes.txt" means the
  // file of that name in home_. The entries of env come after those of the isolated environment.
  testutil::ProcessOptions options(std::vector<std::string> env = {},
                                   const std::string& input = "") const {
    std::vector<std::string> all = testutil::isolatedEnv(home_.path());
    all.insert(all.end(), env.begin(), env.end());
    return {.env = all, .cwd = home_.path(), .input = input};
  }

  // Each line of input answers one prompt, in the order in which login asks.
  ProcessResult login(const std::string& input, std::vector<std::string> env = {}) const {
    return testutil::runProcess({QUORVEL_BIN, "login"}, options(std::move(env), input));
  }

  std::unique_ptr<testutil::Process> startDaemon(std::vector<std::string> env = {}) const {
    return std::make_unique<testutil::Process>(std::vector<std::string>{QUORVEL_BIN, "start", "-f"},
                                               options(std::move(env)));
  }

  // This client is given the authority explicitly, so it can fill the server even in tests whose
  // daemon does not trust it. The resolver loads the folders first, since the upload needs the one
  // that path resolves to.
  void putOnServer(const std::string& path, const std::string& content) const {
    auto api = NewAPIClient(server_->url(), token_, {.caFile = ca_.caFile});
    FolderResolver resolver(api);
    ASSERT_TRUE(resolver.Load());
    ASSERT_TRUE(api->BatchInlineUpload(
        {makeInlineUploadItem(path, resolver.Resolve(path).value(), content, 0, "")}));
  }

  // A missing or unreadable file counts as false, which lets waitUntil poll this before the file
  // has arrived.
  bool hasLocally(const std::string& name, const std::string& content) const {
    auto text = readFile(home_ / ("Quorvel/" + name));
    return text && *text == content;
  }

  // The host and port without the scheme, as the messages about the certificate name the server.
  std::string authority() const { return server_->url().substr(std::string("https://").size()); }
  Json savedConfig() const {
    return json::parse(readFile(home_ / ".quorvel/config.json").value()).value();
  }

  testutil::TempDir certs_;
  testutil::TempDir home_;
  testutil::TestCa ca_;
  std::unique_ptr<devserver::Server> server_;
  std::string token_;
};

// The first sync and a change made on the server afterwards, which only the
// notification channel brings.
TEST_F(CaFileTest, DaemonSyncsAndHearsChangesThroughCaFile) {
  // Uploaded before the daemon starts, so that the first sync has something to fetch.
  putOnServer("/before.txt", "first");
  logIn(ca_.caFile);
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
  // Checked without waiting: the start line must not appear before the first sync has brought the
  // file.
  EXPECT_TRUE(hasLocally("before.txt", "first"));
  // This file appears only once the daemon is running, so its arrival has to be polled for.
  putOnServer("/live.txt", "second");
  EXPECT_TRUE(waitUntil([&] { return hasLocally("live.txt", "second"); })) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->err();
  // Read after the process has ended, so the check covers everything the daemon wrote.
  EXPECT_EQ(daemon->err().find("certificate"), std::string::npos) << daemon->err();
}

// An untrusted certificate does not end the daemon: it still prints its start line, names the
// cause and the remedy on the error output, and exits with 0 on SIGTERM.
TEST_F(CaFileTest, DaemonWithoutTheAuthorityNamesTheProblemAndCaFile) {
  putOnServer("/before.txt", "first");
  logIn("");
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
  EXPECT_NE(daemon->err().find("SSL certificate problem: unable to get local issuer certificate; " +
                               std::string(http::kUntrustedCertificateHint)),
            std::string::npos)
      << daemon->err();
  // The file is on the server, so its absence shows that nothing was fetched over the untrusted
  // connection.
  EXPECT_FALSE(hasLocally("before.txt", "first"));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->err();
}

TEST_F(CaFileTest, DaemonTrustsSslCertFile) {
  putOnServer("/before.txt", "first");
  // With no ca_file in the configuration, the environment variable is the only thing that can make
  // the certificate trusted.
  logIn("");
  auto daemon = startDaemon({"SSL_CERT_FILE=" + ca_.caFile});
  ASSERT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
  EXPECT_TRUE(hasLocally("before.txt", "first")) << daemon->err();
  putOnServer("/live.txt", "second");
  EXPECT_TRUE(waitUntil([&] { return hasLocally("live.txt", "second"); })) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->err();
}

// Trusted already: no question about the certificate, and ca_file stays
// what it was.
TEST_F(CaFileTest, LoginTrustingTheServerAsksNothingAboutIt) {
  struct Case {
    std::string caFile;
    std::vector<std::string> env;
  };
  // The three cases share one home, so logIn rewrites the configuration each time and removes what
  // the login before it saved.
  for (const Case& c : {Case{ca_.caFile, {}}, Case{"", {"SSL_CERT_FILE=" + ca_.caFile}},
                        Case{"", {"CURL_CA_BUNDLE=" + ca_.caFile}}}) {
    SCOPED_TRACE(c.env.empty() ? c.caFile : c.env[0]);
    logIn(c.caFile);
    // The empty first line accepts the server URL offered in brackets, which comes from the
    // configuration just written.
    const ProcessResult r = login("\nann@example.com\n123456\n", c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The sign-in text must follow the URL prompt directly, so a question about the certificate in
    // between would fail this.
    EXPECT_TRUE(r.out.starts_with("Server URL [" + server_->url() + "]: " + kSignIn)) << r.out;
    // In the cases with a variable both sides are empty: login must not copy the variable's path
    // into ca_file.
    EXPECT_EQ(savedConfig().value("ca_file", ""), c.caFile);
  }
}

// A file that does not make the certificate trusted is refused and asked
// for again; the one that does is saved by its absolute path.
TEST_F(CaFileTest, LoginAsksForTheAuthorityAndSavesIt) {
  // The expected fingerprint comes from the openssl program, so login's own calculation is checked
  // against an independent one.
  const auto fingerprint = testutil::runProcess(
      {"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", ca_.certFile});
  ASSERT_EQ(fingerprint.exitCode, 0) << fingerprint.err;
  // A copy below the working directory allows the authority to be named by a relative path.
  home_.write("certs/ca.pem", readFile(ca_.caFile).value());
  home_.write("notes.txt", "not a certificate\n");

  // The answers are the URL, three files for the authority, the email and the code. Only the third
  // file is the right one, so the prompt for it appears three times.
  const ProcessResult r = login(server_->url() + "\n" + ca_.otherCaFile + "\nnotes.txt\n" +
                                "certs/ca.pem\nann@example.com\n123456\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string prompt =
      "CA file (PEM) of the authority that issued it, to trust it "
      "(empty to cancel): ";
  const std::string problem = "SSL certificate problem: unable to get local issuer certificate";
  // No configuration exists yet, so the built-in URL is offered. The text taken after '=' keeps
  // the line break that openssl printed, which is why the first prompt starts on a new line.
  EXPECT_TRUE(r.out.starts_with(
      "Server URL [http://localhost:8080]: The certificate of " + authority() +
      " is not trusted (" + problem + ").\n  Subject: CN=quorvel-test-server\n" +
      "  Issuer:  CN=Quorvel Test CA\n  SHA-256: " +
      fingerprint.out.substr(fingerprint.out.find('=') + 1) + prompt + prompt + prompt +
      "The certificate is trusted through " + (home_ / "certs/ca.pem") + "\n" + kSignIn))
      << r.out;
  // The refusals stand in the order of the answers. The first file leaves the issuer unknown,
  // while the second holds no PEM certificate at all, and its relative name is reported as an
  // absolute path.
  EXPECT_EQ(r.err, ca_.otherCaFile + " does not make the certificate trusted: " + problem + "\n" +
                       (home_ / "notes.txt") + " does not make the certificate trusted: the CA " +
                       "file " + (home_ / "notes.txt") +
                       " (ca_file) holds no certificate in PEM form\n");
  const Json saved = savedConfig();
  EXPECT_EQ(saved.value("ca_file", ""), home_ / "certs/ca.pem");
  // The saved token has to work on the server, not merely be present.
  EXPECT_TRUE(NewAPIClient(server_->url(), saved.value("token", ""), {.caFile = ca_.caFile})
                  ->ListFolders(""));
}

TEST_F(CaFileTest, LoginWithoutTheAuthorityFailsAndSavesNothing) {
  // The second, empty line answers the question for the CA file, which cancels the login.
  const ProcessResult r = login(server_->url() + "\n\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: the certificate of " + authority() +
                       " is not trusted (SSL certificate problem: unable to get local issuer "
                       "certificate); " +
                       http::kUntrustedCertificateHint + "\n");
  // The configuration is not created at all, so a cancelled login leaves no half-filled file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quorvel/config.json"));
}

}  // namespace
}  // namespace quorvel::cli
