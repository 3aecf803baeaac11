// The quorvel-devserver program: its listening line and request log, a clean
// stop on SIGTERM, durability across SIGKILL (also in the middle of a group
// commit), and HTTPS.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "devserver/test_fixture.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts the program and waits for its listening line; the base URL.
std::string startProgram(std::unique_ptr<testutil::Process>& proc, std::vector<std::string> args,
                         std::vector<std::string> env = {}) {
  // Port 0 lets the system choose a free port, so tests do not collide; the real port is read back
  // from the listening line.
  args.insert(args.begin(), {QUORVEL_DEVSERVER_BIN, "--listen", "127.0.0.1:0"});
  testutil::ProcessOptions options;
  options.env = std::move(env);
  proc = std::make_unique<testutil::Process>(args, options);
  // An empty string reports any failure to start, so callers must check the URL before they use
  // it.
  if (!proc->waitForOutput("\n", 20s)) return "";
  const std::string prefix = "listening on http://127.0.0.1:";
  std::string out = proc->out();
  size_t end = out.find('\n');
  if (!out.starts_with(prefix) || end == prefix.size()) return "";
  // Just digits may stand between the prefix and the newline, so a partly garbled line is not
  // taken for a URL.
  for (size_t i = prefix.size(); i < end; ++i) {
    if (out[i] < '0' || out[i] > '9') return "";
  }
  return out.substr(std::string("listening on ").size(), end - std::string("listening on ").size());
}

// Before the kill, /a.txt is uploaded in full, /b.txt is stored and then deleted, and the upload
// of /c.txt is opened without content. After the restart each of the three must be as it was
// acknowledged.
TEST(DevserverProgram, KeepsAcknowledgedWritesAcrossAKill) {
  testutil::TempDir data;
  std::unique_ptr<testutil::Process> proc;
  std::string url = startProgram(proc, {"--data", data.path(), "--code", "654321"});
  ASSERT_FALSE(url.empty()) << proc->out() << proc->err();

  TestHttp anon(url);
  ASSERT_EQ(anon.post("/api/auth/send-code", json{{"email", "a@example.com"}}).status, 200);
  ASSERT_TRUE(proc->waitForOutput("verification code for a@example.com: 654321", 5s));
  HttpResult signedIn =
      anon.post("/api/auth/verify", json{{"email", "a@example.com"}, {"code", "654321"}});
  ASSERT_EQ(signedIn.status, 200);
  const std::string token = signedIn.json()["token"];
  TestHttp http(url, token);
  std::string docs = http.post("/api/folders", json{{"name", "docs"}}).json()["id"];
  std::string id = http.post("/api/sync/upload/init", json{{"path", "/a.txt"},
                                                           {"folder_id", docs},
                                                           {"hash", sha256Hex("alpha")},
                                                           {"size", 5},
                                                           {"base_version", 0}})
                       .json()["upload_id"];
  ASSERT_EQ(http.uploadChunk(id, "alpha").status, 200);
  http.post("/api/sync/batch/inline-upload", json{{"items",
                                                   {{{"path", "/b.txt"},
                                                     {"folder_id", docs},
                                                     {"content", base64Encode("beta")},
                                                     {"base_version", 0}}}}});
  // Left open on purpose: its id is used again after the restart, which shows that an unfinished
  // upload survives too.
  std::string pending = http.post("/api/sync/upload/init", json{{"path", "/c.txt"},
                                                                {"folder_id", docs},
                                                                {"hash", sha256Hex("gamma")},
                                                                {"size", 5},
                                                                {"base_version", 0}})
                            .json()["upload_id"];
  ASSERT_EQ(http.post("/api/sync/delete", json{{"folder_id", docs}, {"path", "/b.txt"}}).status,
            200);
  EXPECT_TRUE(proc->out().find("POST /api/sync/upload/chunk 200") != std::string::npos)
      << proc->out();

  // SIGKILL cannot be caught, so the program gets no chance to flush or tidy up. The wait makes
  // sure it is gone before a second one opens the same data directory.
  proc->signal(SIGKILL);
  proc->wait(10s);
  url = startProgram(proc, {"--data", data.path()});
  ASSERT_FALSE(url.empty()) << proc->err();

  // The token comes from the first run, so the sign-in has to survive as well.
  TestHttp after(url, token);
  json tree = after.get("/api/folders/" + docs + "/tree").json();
  // Just /a.txt may be listed: /b.txt stays deleted and /c.txt has no content yet.
  ASSERT_EQ(tree["files"].size(), 1u) << tree.dump();
  EXPECT_EQ(tree["files"][0]["path"], "/a.txt");
  EXPECT_EQ(after.get("/api/sync/download/" + sha256Hex("alpha")).body, "alpha");
  EXPECT_EQ(after.uploadChunk(pending, "gamma").status, 200);
  // A finished upload must still count as finished after the restart, so sending its chunk again
  // is a conflict.
  EXPECT_EQ(after.uploadChunk(id, "alpha").status, 409);
}

// Waits until a request waits at the stall point; false after 20 s.
bool waitForStall(TestHttp& admin, const std::string& point) {
  // Polls every 10 ms against the steady clock, which changes to the wall clock do not disturb.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    json points = admin.get("/api/_test/stalled").json()["points"];
    if (points.is_array() && std::find(points.begin(), points.end(), point) != points.end()) {
      return true;
    }
  }
  return false;
}

// Gives no base_version, so the killed batch can replace /f0001.txt without saying which version
// it starts from.
json inlineItem(const std::string& folderId, const std::string& path, const std::string& content) {
  return {{"path", path}, {"folder_id", folderId}, {"content", base64Encode(content)}};
}

// One place to stall and kill the program, with the outcome that the restart must show.
struct KillPoint {
  const char* point;
  bool recorded;  // the killed batch's records were committed
};

class DevserverKilledInGroupCommit : public ::testing::TestWithParam<KillPoint> {};

// Stores 40 files, stalls a further batch at the given point and kills the program there. After
// the restart the batch must be there as a whole or not at all, and the earlier files must be
// intact.
TEST_P(DevserverKilledInGroupCommit, ListsWhatWasAcknowledgedAndOnlyWholeContents) {
  testutil::TempDir data;
  std::unique_ptr<testutil::Process> proc;
  // This run takes --test-hooks for the /api/_test calls that issue the token, set the stall and
  // report it; the restart does without.
  std::string url = startProgram(proc, {"--data", data.path(), "--test-hooks"});
  ASSERT_FALSE(url.empty()) << proc->err();
  TestHttp admin(url);
  const std::string token =
      admin.post("/api/_test/token", json{{"email", "a@example.com"}}).json()["token"];
  TestHttp http(url, token);
  const std::string docs = http.post("/api/folders", json{{"name", "docs"}}).json()["id"];
  auto content = [](int i) {
    // The number makes each content, and so its hash, distinct; content(100) is "content 0100 "
    // followed by 1500 times 'w', 1513 bytes in all.
    return fmt::format("content {:04} ", i) + std::string(1500, 'a' + i % 26);
  };

  std::map<std::string, std::string> expected;  // path -> content
  for (int first : {0, 20}) {
    json items = json::array();
    for (int i = first; i < first + 20; ++i) {
      const std::string path = fmt::format("/f{:04}.txt", i);
      items.push_back(inlineItem(docs, path, content(i)));
      expected[path] = content(i);
    }
    HttpResult r = http.post("/api/sync/batch/inline-upload", json{{"items", items}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Keeps the parsed JSON alive during the loop, because at() returns a reference into it.
    const json answer = r.json();
    // The status covers the request as a whole, so each item is checked for its own file entry.
    for (const json& result : answer.at("results")) ASSERT_TRUE(result.contains("file")) << r.body;
  }

  // The batch in flight: new files, a new version of an acknowledged file
  // (whose old content then has no file) and an acknowledged content again.
  json items = json::array();
  std::map<std::string, std::string> killed;
  for (int i = 100; i < 110; ++i) killed[fmt::format("/g{:04}.txt", i)] = content(i);
  killed["/f0001.txt"] = content(200);
  killed["/again.txt"] = content(2);
  for (const auto& [path, text] : killed) items.push_back(inlineItem(docs, path, text));
  const std::string point = GetParam().point;
  // The stall of 60 s outlasts the 20 s that waitForStall() allows, so the request is still held
  // when the signal comes.
  admin.post("/api/_test/faults", json{{"op", "stall"}, {"point", point}, {"ms", 60000}});
  // The post does not return while the request is stalled, so it runs in a thread of its own with
  // its own client. Its result is ignored, since the kill cuts the connection.
  std::thread sender([&] {
    TestHttp h(url, token);
    h.post("/api/sync/batch/inline-upload", json{{"items", items}});
  });
  // Asserted after the join and not here: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable would terminate the test program.
  const bool stalled = waitForStall(admin, point);
  proc->signal(SIGKILL);
  proc->wait(10s);
  sender.join();
  ASSERT_TRUE(stalled) << proc->out();

  url = startProgram(proc, {"--data", data.path()});
  ASSERT_FALSE(url.empty()) << proc->err();
  // A recorded batch adds 11 paths and replaces the content of /f0001.txt, which makes 51 files;
  // otherwise the 40 acknowledged ones remain as they were.
  if (GetParam().recorded) {
    for (const auto& [path, text] : killed) expected[path] = text;
  }
  TestHttp after(url, token);
  json tree = after.get("/api/folders/" + docs + "/tree").json();
  std::map<std::string, std::string> listed;
  for (const json& f : tree["files"]) {
    const std::string hash = f["hash"];
    // Hashing the downloaded bytes again exposes a record whose content is missing or cut short.
    HttpResult body = after.get("/api/sync/download/" + hash);
    EXPECT_EQ(body.status, 200) << f.dump();
    EXPECT_EQ(sha256Hex(body.body), hash) << f.dump();
    EXPECT_EQ(static_cast<int64_t>(body.body.size()), f["size"].get<int64_t>());
    listed[f["path"]] = body.body;
  }
  // Comparing whole maps catches missing and surplus files as well as wrong contents.
  EXPECT_EQ(listed, expected);

  // Contents that no file names do not stay on disk after the restart.
  auto onDisk = [&](const std::string& text) {
    const std::string hash = sha256Hex(text);
    // A content lies under the first two digits of its hash, as blobs/ab/ab....
    return std::filesystem::exists(data / ("blobs/" + hash.substr(0, 2) + "/" + hash));
  };
  EXPECT_EQ(onDisk(content(100)), GetParam().recorded);
  EXPECT_EQ(onDisk(content(200)), GetParam().recorded);
  // /f0002.txt still names this content, so clearing up after the killed batch must not take it
  // away.
  EXPECT_TRUE(onDisk(content(2)));
  EXPECT_TRUE(std::filesystem::is_empty(data / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Points, DevserverKilledInGroupCommit,
                         ::testing::Values(KillPoint{"inline-upload:written", false},
                                           KillPoint{"inline-upload:placed", false},
                                           KillPoint{"inline-upload:recorded", true}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           // Drops the 14 characters of "inline-upload:", because a gtest name may
                           // not contain '-' or ':'; the first case is thus called "written".
                           std::string name = std::string(info.param.point).substr(14);
                           return name;
                         });

TEST(DevserverProgram, StopsCleanlyOnSigtermAndRemovesItsTemporaryData) {
  testutil::TempDir tmp;
  std::unique_ptr<testutil::Process> proc;
  // No --data is given, so the program makes its own directory; pointing TMPDIR at an empty one
  // lets the test see it appear and vanish.
  std::string url = startProgram(proc, {}, {"TMPDIR=" + tmp.path()});
  ASSERT_FALSE(url.empty()) << proc->err();
  EXPECT_EQ(TestHttp(url).get("/api/folders").status, 401);
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));

  proc->signal(SIGTERM);
  // Exit code 0 shows that the program handled the signal and left by itself.
  EXPECT_EQ(proc->wait(10s), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(proc->out().find("GET /api/folders 401") != std::string::npos) << proc->out();
}

TEST(DevserverProgram, RefusesBadArguments) {
  // An address without a port, an unknown option, a certificate without its key, and an option
  // without its value. The first list spells out the type that the loop deduces for the rest.
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "nowhere"},
                                        {"--bogus"},
                                        {"--tls-cert", "only-cert.pem"},
                                        {"--data"}}) {
    args.insert(args.begin(), QUORVEL_DEVSERVER_BIN);
    auto r = testutil::runProcess(args);
    EXPECT_EQ(r.exitCode, 2) << args[1];
    EXPECT_FALSE(r.err.empty());
  }
}

// A self-signed certificate for 127.0.0.1 with its key, as PEM files.
void writeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps the certificate valid if clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer equals the subject, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // X509_add_ext() stores a copy, so the extension still has to be freed here.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "CA:TRUE");
  X509_add_ext(cert, ca, -1);
  X509_EXTENSION_free(ca);
  // Signing comes last because the signature covers all the fields set above.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  // Without a cipher the key is written unencrypted, so that it loads without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(DevserverTls, ServesHttpsWithTheGivenCertificate) {
  testutil::TempDir dir;
  writeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem");

  Options o;
  o.tlsCertFile = dir / "cert.pem";
  o.tlsKeyFile = dir / "key.pem";
  auto server = Server::Start(o).value();
  ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:"));
  TestHttp https(server->url(), server->issueToken("a@example.com").value());
  // The certificate is its own issuer, so it serves as the CA file that vouches for itself.
  https.setCaFile(dir / "cert.pem");
  HttpResult r = https.get("/api/folders");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "[]");

  TestHttp untrusting(server->url());
  // Status 0 means that no HTTP response came at all.
  EXPECT_EQ(untrusting.get("/api/folders").status, 0);  // self-signed: refused by default
}

}  // namespace
}  // namespace quorvel::devserver::testing
