// What the client puts on the wire and how it treats answers that the
// reference server never gives, checked against a scripted loopback server.
#include "synccore/remote/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "testutil/scripted_server.h"
#include "testutil/tempdir.h"

namespace quorvel {
namespace {

using testutil::RawRequest;
using testutil::rawResponse;
using testutil::ScriptedServer;

// Answers every endpoint the way a content server would for these tests.
std::string plainAnswer(const RawRequest& req) {
  if (req.target.starts_with("/api/sync/download/")) return rawResponse(200, "abc");
  // The query form counts as the list too, but "/api/folders/d1/tree" does not and falls through
  // to the folder object below.
  const bool folderList = req.target == "/api/folders" || req.target.starts_with("/api/folders?");
  if (folderList && req.method == "GET") return rawResponse(200, "[]");
  if (req.target.starts_with("/api/folders")) return rawResponse(200, R"({"id":"d1"})");
  // An empty object is enough for the other endpoints the tests call here, as they decode with
  // their fields missing.
  return rawResponse(200, "{}");
}

Result<int64_t> downloadInto(APIClient& api, const std::string& hash, std::string& out) {
  // Pieces are appended as they come, so out keeps a partial body when the transfer fails.
  return api.Download(hash, [&](std::string_view piece) -> Result<> {
    out.append(piece);
    return {};
  });
}

TEST(ApiWireTest, AuthorizationOnlyWithAToken) {
  ScriptedServer server(plainAnswer);
  for (const std::string token : {"", "tok-1"}) {
    APIClient api(server.url(), token);
    ASSERT_TRUE(api.SendCode("a@b.c"));
    ASSERT_TRUE(api.ListFolders(""));
    std::string content;
    ASSERT_TRUE(downloadInto(api, "h1", content));
    http::StringSource data("xyz");
    ASSERT_TRUE(api.UploadChunk("u1", data));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  // Each pass sends four requests in the same order, so request i without a token pairs with i + 4
  // with one. The header must be missing altogether, not present with an empty value.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(requests[i].all("authorization").empty()) << requests[i].target;
    EXPECT_EQ(requests[i + 4].all("authorization"), std::vector<std::string>{"Bearer tok-1"})
        << requests[i + 4].target;
  }

  // A token that would end its header line is refused before anything is sent.
  APIClient bad(server.url(), "tok\r\nX-Injected: 1");
  EXPECT_FALSE(bad.ListFolders(""));
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(ApiWireTest, BaseURLJoinsThePathWithOneSlash) {
  ScriptedServer server(plainAnswer);
  for (const std::string suffix : {"", "/", "///"}) {
    APIClient api(server.url() + suffix, "t");
    // The constructor strips trailing slashes, however many; the paths start with their own slash,
    // so a kept one would double it.
    EXPECT_EQ(api.baseURL(), server.url());
    ASSERT_TRUE(api.GetFolderTree("d1"));
  }
  for (const RawRequest& req : server.requests()) EXPECT_EQ(req.target, "/api/folders/d1/tree");
}

TEST(ApiWireTest, GetCarriesNoContentTypeAndPostSendsCompactJson) {
  ScriptedServer server(plainAnswer);
  APIClient api(server.url(), "t");
  ASSERT_TRUE(api.ListFolders(""));
  ASSERT_TRUE(api.CreateFolder("docs", std::nullopt));
  ASSERT_TRUE(api.CreateFolder("sub", "d1"));
  ASSERT_TRUE(api.MerkleDiff("d1", {}));
  ASSERT_TRUE(api.DeleteFile("/a.txt", "d1"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/folders");
  EXPECT_TRUE(requests[0].all("content-type").empty());
  // posts[i] belongs to requests[i + 1], since the GET came first. The bodies are compared as
  // exact text: no spaces, keys in alphabetical order, and no "parent_id" when the folder has no
  // parent.
  const std::pair<std::string, std::string> posts[] = {
      {"/api/folders", R"({"name":"docs"})"},
      {"/api/folders", R"({"name":"sub","parent_id":"d1"})"},
      {"/api/sync/merkle/d1/diff", R"({"hashes":{}})"},
      {"/api/sync/delete", R"({"folder_id":"d1","path":"/a.txt"})"},
  };
  for (size_t i = 0; i < std::size(posts); ++i) {
    const RawRequest& req = requests[i + 1];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, posts[i].first);
    EXPECT_EQ(req.all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(req.body, posts[i].second);
    EXPECT_EQ(req.header("content-length"), std::to_string(posts[i].second.size()));
  }
}

TEST(ApiWireTest, ListFoldersEscapesTheParent) {
  ScriptedServer server(plainAnswer);
  APIClient api(server.url(), "t");
  // Letters, digits and "-_.~" stay as they are. A space becomes "+", so a real plus must become
  // "%2B" to remain distinct, and non-ASCII text is escaped byte by byte, as in "%C3%BC".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/api/folders"},
      {"abc-_.~09", "/api/folders?parent_id=abc-_.~09"},
      {"a b/c?d&e=f", "/api/folders?parent_id=a+b%2Fc%3Fd%26e%3Df"},
      {"\xc3\xbc%+", "/api/folders?parent_id=%C3%BC%25%2B"},
  };
  for (const auto& [parent, target] : cases) ASSERT_TRUE(api.ListFolders(parent));
  const auto requests = server.requests();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(requests[i].target, cases[i].second);
}

TEST(ApiWireTest, ChunkUploadIsAMultipartForm) {
  ScriptedServer server(plainAnswer);
  APIClient api(server.url(), "t");
  // The explicit length keeps the zero byte and what follows, which a plain C string would lose;
  // 27 is the 26 characters written plus the literal's closing zero. The line that looks like a
  // boundary must pass unchanged.
  std::string content("line\r\n--not-a-boundary\r\n\0\xff", 27);
  http::StringSource source(content);
  ASSERT_TRUE(api.UploadChunk("up-7", source));

  const RawRequest req = server.requests().at(0);
  EXPECT_EQ(req.target, "/api/sync/upload/chunk");
  const std::string type = req.header("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The client picks the boundary, so the test takes it from the header to build the expected
  // body.
  const std::string boundary = type.substr(prefix.size());
  const std::string expected =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nup-7\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"chunk\""
      "\r\nContent-Type: application/octet-stream\r\n\r\n" +
      content + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(req.body, expected);
}

// Curl would hold a body over 1 MiB back until the server's go-ahead, one
// round trip per file; the chunk follows its header at once.
TEST(ApiWireTest, ALargeChunkGoesWithoutWaitingForAGoAhead) {
  testutil::TempDir dir;
  // Three times the 1 MiB above which curl would ask first.
  const std::string content(3 << 20, 'z');
  dir.write("big", content);
  auto source = http::FileSource::open(dir / "big");
  ASSERT_TRUE(source);
  ScriptedServer server(plainAnswer);
  APIClient api(server.url(), "t");
  ASSERT_TRUE(api.UploadChunk("u", **source));
  const RawRequest req = server.requests().at(0);
  EXPECT_TRUE(req.all("expect").empty()) << req.header("expect");
  EXPECT_NE(req.body.find(content), std::string::npos);
}

TEST(ApiWireTest, UploadFromAFileThatShrinksFails) {
  testutil::TempDir dir;
  dir.write("big", std::string(300000, 'x'));
  auto source = http::FileSource::open(dir / "big");
  ASSERT_TRUE(source);
  // The source fixes its size when opened, and the upload relies on it.
  EXPECT_EQ((*source)->size(), 300000);
  // Shrunk after opening: 300000 bytes are promised and only 1000 are there, so the upload must
  // fail rather than be padded or cut short.
  ASSERT_EQ(::truncate((dir / "big").c_str(), 1000), 0);

  ScriptedServer server(plainAnswer);
  APIClient api(server.url(), "t");
  auto r = api.UploadChunk("u", **source);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file ended before its size of 300000 bytes"),
            std::string::npos)
      << r.error().message();
}

TEST(ApiWireTest, RedirectsKeepTheTokenOnTheSameHostOnly) {
  // Declared before server, whose handler uses other's port, so it lives longer.
  ScriptedServer other(plainAnswer);
  ScriptedServer server([&](const RawRequest& req) {
    // The base URL carries a path here, so the first target of a call starts with it and selects
    // the redirect to test.
    if (req.target == "/moved/api/folders") {
      return rawResponse(
          307, "",
          "Location: http://localhost:" + std::to_string(other.port()) + "/api/folders\r\n");
    }
    if (req.target == "/here/api/folders")
      return rawResponse(302, "", "Location: /api/folders\r\n");
    if (req.target == "/ftp/api/folders") {
      return rawResponse(302, "", "Location: ftp://127.0.0.1/x\r\n");
    }
    return plainAnswer(req);
  });

  ASSERT_TRUE(APIClient(server.url() + "/here", "secret").ListFolders(""));
  ASSERT_TRUE(APIClient(server.url() + "/moved", "secret").ListFolders(""));
  EXPECT_FALSE(APIClient(server.url() + "/ftp", "secret").ListFolders(""));

  const auto requests = server.requests();
  // Two for "/here", the request and its same-host follow-up, then one each for "/moved" and
  // "/ftp".
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/api/folders");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer secret");
  const auto elsewhere = other.requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  // The redirect was followed, to another host name and port, but without the token.
  EXPECT_TRUE(elsewhere[0].all("authorization").empty());
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again; setting it to an empty value would not be the
    // same to programs reading it.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the test passes
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ApiWireTest, ProxyFromTheEnvironmentButNotForLoopback) {
  ScriptedServer proxy([](const RawRequest&) { return rawResponse(200, "[]"); });
  ScriptedServer server(plainAnswer);
  ScopedEnv http("http_proxy", proxy.url());
  // Set as well so that the machine's own exclusion list cannot decide the outcome.
  ScopedEnv none("no_proxy", "");
  ASSERT_TRUE(APIClient("http://sync.example.test:8080", "t").ListFolders(""));
  ASSERT_TRUE(APIClient(server.url(), "t").ListFolders(""));
  ASSERT_TRUE(APIClient("http://localhost:" + std::to_string(server.port()), "t").ListFolders(""));

  const auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 1u);
  // A proxy gets the full URL as its target, which shows where the request was meant to go; the
  // host name need not resolve here.
  EXPECT_EQ(proxied[0].target, "http://sync.example.test:8080/api/folders");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ApiWireTest, MalformedBaseURLFailsWhenTheRequestIsBuilt) {
  // Among these are a URL without a scheme, one with a scheme the client does not speak and one
  // with a space in the host. The constructor accepts them; the call fails, with the endpoint's
  // path in the message.
  for (const std::string base : {"localhost:8080", "ftp://127.0.0.1:1", "http://bad host", ""}) {
    auto r = APIClient(base, "").SendCode("a@b.c");
    ASSERT_FALSE(r) << base;
    EXPECT_NE(r.error().message().find("/api/auth/send-code"), std::string::npos);
  }
}

TEST(ApiWireTest, CutBodiesAreErrorsNotShortSuccesses) {
  // The first body stops after 10 of 100 announced bytes. The second has one whole chunk ("a" is
  // 10 in hex) but lacks the closing chunk of size zero.
  const std::string cuts[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\na\r\n0123456789\r\n",
  };
  for (const std::string& cut : cuts) {
    ScriptedServer server([&](const RawRequest&) { return cut; });
    APIClient api(server.url(), "t");
    std::string content;
    auto r = downloadInto(api, "h", content);
    EXPECT_FALSE(r) << cut;
    EXPECT_FALSE(api.ListFolders("")) << cut;
  }
}

// A server cannot fill the disk or the memory: a download stops at the size
// announced for it, and an answer read into memory at a limit far above
// real ones.
TEST(ApiWireTest, BodiesLongerThanAnnouncedAreCutOff) {
  const std::string megabyte(1 << 20, 'x');
  // No length and no chunks: the body ends where the connection closes, so the client has no
  // announced size.
  const std::string unframed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + megabyte;
  // "100000" is hex for 1048576, the length of megabyte.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                              megabyte + "\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    std::optional<int64_t> size;  // known to the caller
    size_t most;                  // bytes the sink may see at most
  };
  // The third case allows no byte at all, because without a known or an announced size there is no
  // limit to measure against.
  const std::vector<Case> cases = {
      {"size known, body without length", unframed, 100, 100},
      {"size known, chunked body", chunked, 1000, 1000},
      {"size unknown, no length announced", unframed, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&](const RawRequest&) { return c.answer; });
    APIClient api(server.url(), "t");
    size_t seen = 0;
    auto r = api.Download(
        "h",
        [&](std::string_view piece) -> Result<> {
          seen += piece.size();
          return {};
        },
        c.size);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("download longer than announced"))
        << r.error().message();
    EXPECT_LE(seen, c.most);
  }

  // Within the announced length all is well.
  ScriptedServer framed([](const RawRequest&) { return rawResponse(200, "abc"); });
  APIClient api(framed.url(), "t");
  std::string content;
  EXPECT_TRUE(downloadInto(api, "h", content));
  EXPECT_EQ(content, "abc");

  // The body is not valid JSON either, so the error code checked below tells the size limit from a
  // parse failure.
  ScriptedServer huge([&](const RawRequest&) { return rawResponse(200, "[" + megabyte); });
  APIClient limited(huge.url(), "t", http::Options{.maxAnswerBytes = 4096});
  auto listed = limited.ListFolders("");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(std::errc::file_too_large)) << listed.error().message();
}

TEST(ApiWireTest, TimeLimits) {
  // Headers and then silence: a stalled transfer on an open connection.
  ScriptedServer server([](const RawRequest&) {
    // Sends 10 of 100 bytes and no "Connection: close", so the client waits for the other 90 until
    // a time limit ends it.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  using namespace std::chrono_literals;
  APIClient api(server.url(), "t", {.timeouts = {.total = 200ms, .connect = 1000ms, .stall = 1s}});

  auto json = api.ListFolders("");
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().is(Errc::timed_out)) << json.error().message();

  std::string content;
  auto download = downloadInto(api, "h", content);
  ASSERT_FALSE(download);
  EXPECT_TRUE(download.error().is(Errc::timed_out)) << download.error().message();
  // What came before the stall has reached the sink and stays there, although the call failed.
  EXPECT_EQ(content, "0123456789");
}

// Batch download answers the reference server never gives: items that fail
// or do not decode are left out, a later item of a hash wins, and an answer
// of the wrong shape fails as a whole.
TEST(ApiWireTest, BatchDownloadAnswersOfEveryShape) {
  using Contents = std::map<std::string, std::string>;
  struct Case {
    std::string answer;
    std::optional<Contents> want;  // nullopt: the call fails
  };
  // In the first answer "a" decodes to "x" and is later replaced by "yz". "b" carries an error and
  // "c" is not valid base64, so both are missing. "d" has no content and comes out empty, and the
  // null item becomes one with an empty hash and empty content. The unknown key "extra" is
  // ignored, but a wrong type in a known field, such as "size" as a string, fails the whole call.
  const Case cases[] = {
      {R"({"items":[{"hash":"a","content":"eA==","size":1},)"
       R"({"hash":"b","content":"eA==","error":"gone"},{"hash":"c","content":"e"},)"
       R"({"hash":"a","content":"eXo=","extra":[1]},{"hash":"d"},null]})",
       Contents{{"a", "yz"}, {"d", ""}, {"", ""}}},
      {R"({"items":null})", Contents{}},
      {R"({})", Contents{}},
      {"null", Contents{}},
      {R"({"items":{}})", std::nullopt},
      {R"({"items":[7]})", std::nullopt},
      {R"({"items":[{"hash":"a","content":5}]})", std::nullopt},
      {R"({"items":[{"hash":1,"content":"eA=="}]})", std::nullopt},
      {R"({"items":[{"hash":"a","content":"eA==","size":"1"}]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"items":[)", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const RawRequest&) { return rawResponse(200, c.answer); });
    APIClient api(server.url(), "t");
    const auto got = api.BatchDownload({"a", "b"});
    if (!c.want) {
      EXPECT_FALSE(got) << c.answer;
      continue;
    }
    ASSERT_TRUE(got) << c.answer << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.answer;
  }
}

}  // namespace
}  // namespace quorvel
