// Trust anchors beyond the system store, for the REST client and the
// notification channel, against the reference server behind a certificate of
// a test authority.
#include "synccore/remote/trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "devserver/server.h"
#include "synccore/remote/api.h"
#include "synccore/remote/http.h"
#include "synccore/remote/ws.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"
#include "testutil/test_ca.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied, because setenv() may invalidate the pointer getenv() returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again and not set to an empty string, so later tests
    // see the environment as it was.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Starts one server, with its certificate and token, for the whole suite. The tests differ in the
// CA file or environment they connect with, and reach the server through both clients so that the
// two are held to the same trust rules.
class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    ca_ = new testutil::TestCa(testutil::makeTestCa(dir_->path()).value());
    server_ = devserver::Server::Start({.tlsCertFile = ca_->certFile, .tlsKeyFile = ca_->keyFile})
                  .value()
                  .release();
    token_ = new std::string(server_->issueToken("ann@example.com").value());
  }
  static void TearDownTestSuite() {
    // The server goes first, while the certificate files it was started with still exist; the
    // directory holding the test files goes last.
    delete server_;
    delete token_;
    delete ca_;
    delete dir_;
  }

  // A folder listing over REST and a dial of the channel, trusting caFile.
  static Result<> listFolders(const std::string& caFile) {
    QV_TRY(NewAPIClient(server_->url(), *token_, {.caFile = caFile})->ListFolders(""));
    return {};
  }
  static Result<> dialChannel(const std::string& caFile) {
    WSOptions options;
    options.extraCaFile = caFile;
    // Shorter than the 45 seconds WSOptions starts with, so a handshake that hangs fails the test
    // sooner.
    options.handshakeTimeout = 10s;
    WSClient client(server_->url(), *token_, options);
    auto connected = client.Connect();
    // Joins the client's threads before the result is returned, so no reader or reconnect thread
    // runs on into the next case.
    client.Close();
    return connected;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline testutil::TestCa* ca_ = nullptr;
  static inline devserver::Server* server_ = nullptr;
  static inline std::string* token_ = nullptr;
};

TEST_F(TrustTest, OnlyTheIssuingAuthorityMakesTheServerTrusted) {
  struct Case {
    std::string caFile;
    bool trusted;
  };
  // Covers no extra file, the authority that issued the server's certificate, and an unrelated
  // one. The third shows that having a CA file is not enough: it has to be the right one.
  for (const Case& c : {Case{"", false}, Case{ca_->caFile, true}, Case{ca_->otherCaFile, false}}) {
    SCOPED_TRACE(c.caFile);
    // Both connections are made while the list is built, before the first result is checked.
    for (const Result<>& r : {listFolders(c.caFile), dialChannel(c.caFile)}) {
      if (c.trusted) {
        EXPECT_TRUE(r) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r);
      // The text runs from curl's description across the "; " that explainTrustFailure() puts
      // before the hint, so one search proves that both parts are there and in order.
      EXPECT_NE(r.error().message().find(
                    "SSL certificate problem: unable to get local issuer certificate; " +
                    std::string(http::kUntrustedCertificateHint)),
                std::string::npos)
          << r.error().message();
    }
  }
}

TEST_F(TrustTest, StandardVariablesAddTheirAuthority) {
  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    SCOPED_TRACE(variable);
    // Must be set before the clients are made, because WSClient reads its trust sources in its
    // constructor. It is restored at the end of each round, so the second variable is tested
    // without the first.
    ScopedEnv env(variable, ca_->caFile);
    // With an empty caFile the variable is the one source of the test authority, so success can be
    // credited to it.
    const Result<> listed = listFolders("");
    EXPECT_TRUE(listed) << listed.error().message();
    const Result<> dialed = dialChannel("");
    EXPECT_TRUE(dialed) << dialed.error().message();
  }
}

// A file that cannot serve fails every connection with its name and where
// the name came from, never falling back to trusting less or more.
TEST_F(TrustTest, UnusableFilesFailConnectionsWithTheirName) {
  dir_->write("notes.txt", "no certificate here\n");
  const std::string notPem = dir_->path() + "/notes.txt";
  const std::string missing = dir_->path() + "/missing.pem";
  struct Case {
    std::string caFile;
    std::string expected;
  };
  // One file fails at reading and the other at parsing, the two ways load() can give up on a
  // source. Both messages must name the path and "ca_file" as its origin.
  for (const Case& c :
       {Case{missing, "the CA file " + missing + " (ca_file) cannot be read: open " + missing},
        Case{notPem, "the CA file " + notPem + " (ca_file) holds no certificate in PEM form"}}) {
    for (const Result<>& r : {listFolders(c.caFile), dialChannel(c.caFile)}) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
    }
  }
  // ca_file now names the right authority and would be enough alone. The connection must still
  // fail, since one unreadable source spoils the whole set, and the message must blame the
  // variable and not ca_file.
  ScopedEnv env("SSL_CERT_FILE", missing);
  const Result<> r = listFolders(ca_->caFile);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(SSL_CERT_FILE) cannot be read"), std::string::npos)
      << r.error().message();
}

TEST_F(TrustTest, CheckTellsTheCertificateShown) {
  // The expected fingerprint comes from the openssl program and not from the code under test, so
  // the digest and its formatting are checked independently.
  const auto fingerprint = testutil::runProcess(
      {"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", ca_->certFile});
  ASSERT_EQ(fingerprint.exitCode, 0) << fingerprint.err;
  // Keeps what follows the "=" of the output, including the final newline; the comparison below
  // adds a newline to match.
  const std::string expected = fingerprint.out.substr(fingerprint.out.find('=') + 1);

  const auto untrusted = http::checkServerCertificate(server_->url(), {});
  // The refused certificate must come back as a value. An error here would mean the connection
  // itself had failed.
  ASSERT_TRUE(untrusted) << untrusted.error().message();
  EXPECT_FALSE(untrusted->trusted);
  EXPECT_TRUE(untrusted->lacksAuthority);
  EXPECT_NE(untrusted->problem.find("unable to get local issuer certificate"), std::string::npos)
      << untrusted->problem;
  // An assertion, since the subject, issuer and fingerprint mean nothing unless a certificate was
  // recorded.
  ASSERT_TRUE(untrusted->seen);
  EXPECT_EQ(untrusted->subject, "CN=quorvel-test-server");
  EXPECT_EQ(untrusted->issuer, "CN=Quorvel Test CA");
  EXPECT_EQ(untrusted->fingerprint + "\n", expected);

  const auto trusted = http::checkServerCertificate(server_->url(), {.caFile = ca_->caFile});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(trusted->trusted);
  // An unrelated authority leaves the result untrusted, just as no CA file does.
  const auto other = http::checkServerCertificate(server_->url(), {.caFile = ca_->otherCaFile});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(other->trusted);
}

// Trusted anchors change nothing about the host name: a certificate issued
// for 127.0.0.1 is refused for localhost, and no missing authority is
// blamed.
TEST_F(TrustTest, HostNameIsVerifiedWhateverIsTrusted) {
  // Same server and port as before, reached by a name its certificate does not carry.
  const std::string byName = "https://localhost:" + std::to_string(server_->port());
  auto listed = NewAPIClient(byName, *token_, {.caFile = ca_->caFile})->ListFolders("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().find(http::kUntrustedCertificateHint), std::string::npos)
      << listed.error().message();
  WSOptions options;
  options.extraCaFile = ca_->caFile;
  options.handshakeTimeout = 10s;
  WSClient client(byName, *token_, options);
  const Result<> dialed = client.Connect();
  client.Close();
  ASSERT_FALSE(dialed);
  // Compares the whole message, which also proves that no hint about ca_file was appended.
  EXPECT_EQ(dialed.error().message(),
            "dial wss://localhost:" + std::to_string(server_->port()) +
                "/api/sync/ws: SSL: no alternative certificate subject name matches target host "
                "name 'localhost'");
  const auto check = http::checkServerCertificate(byName, {.caFile = ca_->caFile});
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_FALSE(check->trusted);
  // The issuer is known here, so pointing the user to a CA file would mislead.
  EXPECT_FALSE(check->lacksAuthority) << check->problem;
}

}  // namespace
}  // namespace quorvel
