// Bad requests get a 4xx answer with a short JSON error, and the server
// stays up for the next request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/crypto.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver::testing {
namespace {

using nlohmann::json;

// A plain socket connected to the test server, for bytes no HTTP client
// would send; -1 when it cannot connect.
int connectToServer(int port) {
  // The caller owns the returned descriptor and has to close it. The address is IPv4 loopback, so
  // the server must be listening there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence the conversions.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The socket is closed before this return, so a failed connect leaves nothing for the caller
    // to release.
    return -1;
  }
  return fd;
}

// One row of the table below. Rows are filled by position, so a new field belongs at the end and
// needs a default, as contentType has; otherwise the existing rows no longer fit.
struct BadCase {
  std::string name;
  std::string method;
  std::string path;
  // Not sent for GET. Other methods send it even when it is empty.
  std::string body;
  long status;
  std::string contentType = "application/json";
};

// Runs a table of requests against one server, each wrong in one way, and expects the listed
// status with a JSON error text. The single uploaded file supplies a known hash for the delta rows
// and the count for the last check.
TEST_F(ServerTest, BadInputIsRefusedWithAJsonError) {
  std::string docs = folder("docs");
  upload(docs, "/a.txt", "alpha");
  const std::string hash = sha256Hex("alpha");
  const std::string unknownHash = sha256Hex("unknown");
  // Builds an init request that is valid apart from the keys in the patch, so a row shows just
  // what is wrong with it: a patch of size -1 leaves path, folder, hash and base_version in order.
  auto init = [&](json patch) {
    json body = {{"path", "/x.txt"},
                 {"folder_id", docs},
                 {"hash", unknownHash},
                 {"size", 3},
                 {"base_version", 0}};
    for (auto& [k, v] : patch.items()) body[k] = v;
    return body.dump();
  };
  // The 1001 entries are all the same known hash, so nothing but their number can cause the
  // refusal.
  std::string tooMany = json{{"hashes", std::vector<std::string>(1001, hash)}}.dump();
  // The boundary must match the "--xyz" lines written in the multipart bodies of the table.
  const std::string mp = "multipart/form-data; boundary=xyz";

  // The statuses follow a rule: 400 for input that is malformed, 404 for well-formed input that
  // names something unknown, 405 for a known path with the wrong method. Thus the hash "abc" gives
  // 400 and a proper but unknown one 404. Hashes must be lower-case hex. The row starting at 7
  // goes beyond a base of a single line. The NUL path needs its explicit length, or the literal
  // would end at "/a".
  const std::vector<BadCase> cases = {
      {"malformed JSON", "POST", "/api/folders", "{\"name\":", 400},
      {"not an object", "POST", "/api/folders", "[1,2]", 400},
      {"empty body", "POST", "/api/folders", "", 400},
      {"name of wrong type", "POST", "/api/folders", R"({"name":5})", 400},
      {"folder name with slash", "POST", "/api/folders", R"({"name":"a/b"})", 400},
      {"folder name ..", "POST", "/api/folders", R"({"name":".."})", 400},
      {"unknown parent", "POST", "/api/folders", R"({"name":"x","parent_id":"nope"})", 404},
      {"unknown parent in list", "GET", "/api/folders?parent_id=nope", "", 404},
      {"unknown folder tree", "GET", "/api/folders/nope/tree", "", 404},
      {"unknown folder merkle", "GET", "/api/sync/merkle/nope", "", 404},
      {"merkle diff hashes not object", "POST", "/api/sync/merkle/" + docs + "/diff",
       R"({"hashes":[1]})", 400},
      {"merkle diff hash not text", "POST", "/api/sync/merkle/" + docs + "/diff",
       R"({"hashes":{"a":1}})", 400},
      {"init missing keys", "POST", "/api/sync/upload/init", "{}", 400},
      {"init size as text", "POST", "/api/sync/upload/init", init({{"size", "3"}}), 400},
      {"init size fraction", "POST", "/api/sync/upload/init", init({{"size", 1.5}}), 400},
      {"init negative size", "POST", "/api/sync/upload/init", init({{"size", -1}}), 400},
      {"init unknown folder", "POST", "/api/sync/upload/init", init({{"folder_id", "nope"}}), 404},
      {"init path with ..", "POST", "/api/sync/upload/init", init({{"path", "/a/../../b"}}), 400},
      {"init path with NUL", "POST", "/api/sync/upload/init",
       init({{"path", std::string("/a\0b", 4)}}), 400},
      {"init path naming nothing", "POST", "/api/sync/upload/init", init({{"path", "/"}}), 400},
      {"init bad hash", "POST", "/api/sync/upload/init", init({{"hash", "XYZ"}}), 400},
      {"init upper-case hash", "POST", "/api/sync/upload/init",
       init({{"hash", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"}}), 400},
      {"download unknown hash", "GET", "/api/sync/download/" + unknownHash, "", 404},
      {"download bad hash", "GET", "/api/sync/download/abc", "", 400},
      {"hash check not a list", "POST", "/api/sync/batch/hash-check", R"({"hashes":"x"})", 400},
      {"hash check numbers", "POST", "/api/sync/batch/hash-check", R"({"hashes":[1]})", 400},
      {"batch download too many", "POST", "/api/sync/batch/download", tooMany, 400},
      {"inline items not a list", "POST", "/api/sync/batch/inline-upload", R"({"items":{}})", 400},
      {"strategy size as text", "POST", "/api/sync/delta/strategy",
       R"({"hash":")" + hash + R"(","size":"1","is_text":true})", 400},
      {"text delta unknown base", "POST", "/api/sync/delta/text",
       json{{"hash", unknownHash}, {"new_content", "x"}}.dump(), 404},
      {"text delta content not text", "POST", "/api/sync/delta/text",
       json{{"hash", hash}, {"new_content", 5}}.dump(), 400},
      {"apply ops not a list", "POST", "/api/sync/delta/text/apply",
       json{{"folder_id", docs}, {"hash", hash}, {"ops", "x"}, {"path", "/a.txt"}}.dump(), 400},
      {"apply op of unknown type", "POST", "/api/sync/delta/text/apply",
       json{{"folder_id", docs},
            {"hash", hash},
            {"ops", {{{"type", "swap"}, {"lines", {"x"}}, {"start", 0}}}},
            {"path", "/a.txt"}}
           .dump(),
       400},
      {"apply start as text", "POST", "/api/sync/delta/text/apply",
       json{{"folder_id", docs},
            {"hash", hash},
            {"ops", {{{"type", "insert"}, {"lines", {"x"}}, {"start", "0"}}}},
            {"path", "/a.txt"}}
           .dump(),
       400},
      {"apply beyond the base", "POST", "/api/sync/delta/text/apply",
       json{{"folder_id", docs},
            {"hash", hash},
            {"ops", {{{"type", "insert"}, {"lines", {"x"}}, {"start", 7}}}},
            {"path", "/a.txt"}}
           .dump(),
       400},
      {"delete unknown folder", "POST", "/api/sync/delete",
       json{{"folder_id", "nope"}, {"path", "/a.txt"}}.dump(), 404},
      {"delete path with ..", "POST", "/api/sync/delete",
       json{{"folder_id", docs}, {"path", "/../a.txt"}}.dump(), 400},
      {"chunk not multipart", "POST", "/api/sync/upload/chunk", "{}", 400},
      {"chunk without boundary", "POST", "/api/sync/upload/chunk", "--xyz--\r\n", 400,
       "multipart/form-data"},
      {"chunk without parts", "POST", "/api/sync/upload/chunk", "--xyz--\r\n", 400, mp},
      {"chunk with unknown upload id", "POST", "/api/sync/upload/chunk",
       "--xyz\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nabc\r\n--xyz--\r\n", 404,
       mp},
      {"chunk cut short", "POST", "/api/sync/upload/chunk",
       "--xyz\r\nContent-Disposition: form-data; name=\"data\"; filename=\"chunk\"\r\n\r\nabc", 400,
       mp},
      {"chunk part without name", "POST", "/api/sync/upload/chunk",
       "--xyz\r\nContent-Type: text/plain\r\n\r\nabc\r\n--xyz--\r\n", 400, mp},
      {"unknown route", "GET", "/api/nothing", "", 404},
      {"wrong method", "DELETE", "/api/folders", "", 405},
  };
  for (const BadCase& c : cases) {
    // Adds the row's name to a failure message, since the assertions are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    HttpResult r = http->request(c.method, c.path, c.method == "GET" ? nullptr : &c.body,
                                 {"Content-Type: " + c.contentType});
    EXPECT_EQ(r.status, c.status) << r.body;
    json answer = r.json();
    // The type is tested first because looking up a key by name in something other than an object
    // throws.
    EXPECT_TRUE(answer.is_object() && answer["error"].is_string()) << r.body;
  }
  // Still serving, and nothing of the refused requests was recorded.
  json tree = http->get("/api/folders/" + docs + "/tree").json();
  // Just /a.txt is left: neither the /x.txt of the init rows nor a change from the delete and
  // apply rows has come through to the listing.
  EXPECT_EQ(tree["files"].size(), 1u);
}

// The body is one byte over 64 MiB (67,108,865 bytes). It is no valid request either, so 413
// instead of 400 shows that the size is judged before the content.
TEST_F(ServerTest, OversizedBodiesAreRefused) {
  std::string huge((64 << 20) + 1, 'x');
  HttpResult r = http->post("/api/sync/batch/hash-check", huge);
  EXPECT_EQ(r.status, 413);
  // The next request must still be answered normally after the large one was refused.
  EXPECT_EQ(http->get("/api/folders").status, 200);
}

// Leaves out one of the two parts at a time, and expects the error text to name the one that is
// missing.
TEST_F(ServerTest, MultipartWithoutItsPartsIsRefused) {
  const std::vector<std::string> type = {"Content-Type: multipart/form-data; boundary=xyz"};
  // Well formed down to the closing boundary, so the absent upload_id is the one thing wrong.
  const std::string dataOnly =
      "--xyz\r\nContent-Disposition: form-data; name=\"data\"; filename=\"chunk\"\r\n\r\n"
      "abc\r\n--xyz--\r\n";
  HttpResult r = http->post("/api/sync/upload/chunk", dataOnly, type);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("upload_id"), std::string::npos) << r.body;

  std::string docs = folder("docs");
  std::string id = http->post("/api/sync/upload/init", json{{"path", "/a.txt"},
                                                            {"folder_id", docs},
                                                            {"hash", sha256Hex("abc")},
                                                            {"size", 3},
                                                            {"base_version", 0}})
                       .json()["upload_id"];
  // The id is real and still open, so the refusal can come only from the missing data part.
  const std::string idOnly = "--xyz\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" +
                             id + "\r\n--xyz--\r\n";
  r = http->post("/api/sync/upload/chunk", idOnly, type);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("data"), std::string::npos) << r.body;
  // The refused attempts leave the upload usable.
  EXPECT_EQ(http->uploadChunk(id, "abc").status, 200);
}

// Sends bytes that do not form a request line. The server has to answer in HTTP before the
// connection ends, not just drop it.
TEST_F(ServerTest, GarbageOnTheWireGetsABadRequest) {
  const int fd = connectToServer(server->port());
  ASSERT_GE(fd, 0);
  // The blank line at the end closes the head, so the server has no reason to wait for more input.
  const std::string garbage = "THIS IS NOT HTTP\x01\x02\r\n\r\n";
  // With MSG_NOSIGNAL a connection closed by the server makes send fail, where otherwise SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(garbage.size()));
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // Checked after the close, so a failure here does not leave the descriptor open, and before the
  // cast below, which would turn -1 into a huge length.
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 400"));
  EXPECT_EQ(http->get("/api/folders").status, 200);
}

// Bodies are read by their announced length or their chunks, however they
// are cut on the wire, and requests sent back to back keep their bounds.
TEST_F(ServerTest, BodiesArriveWholeHoweverTheyAreFramedAndCut) {
  const int fd = connectToServer(server->port());
  ASSERT_GE(fd, 0);
  // Writes one raw request; framing supplies the header line that tells how the body is delimited.
  // The last request asks the server to close the connection, which is what ends the read loop
  // further down.
  auto post = [&](const std::string& framing, const std::string& body, bool last) {
    return "POST /api/folders HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\n" + framing +
           (last ? "Connection: close\r\n" : "") + "\r\n" + body;
  };
  const std::string one = R"({"name":"one"})", three = R"({"name":"three"})";
  // Three requests in one byte stream, the middle one chunked. Its body is split inside the key: 5
  // bytes for {"nam and 9 for e":"two"}, 14 together, then the zero chunk that ends it. A server
  // that reads too far or too short damages the request that follows.
  const std::string wire = post(fmt::format("Content-Length: {}\r\n", one.size()), one, false) +
                           post("Transfer-Encoding: chunked\r\n",
                                "5\r\n{\"nam\r\n9\r\ne\":\"two\"}\r\n0\r\n\r\n", false) +
                           post(fmt::format("Content-Length: {}\r\n", three.size()), three, true);
  // Cut anywhere, the last piece after a pause.
  const size_t cuts[] = {0, 7, one.size() + 150, wire.size() - 5, wire.size()};
  // Five cut positions make four pieces, so the loop stops one short of the end.
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    const std::string piece = wire.substr(cuts[i], cuts[i + 1] - cuts[i]);
    // True for i = 3, the last piece. The pause gives the server time to read the rest, so it has
    // to wait in the middle of a body.
    if (i + 2 == std::size(cuts)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(piece.size()));
  }
  std::string answers;
  char buf[4096];
  // Reads until the server closes the connection (0) or an error occurs (-1). Without the close
  // requested by the last request, this loop would block.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answers.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t created = 0;
  // Counts status lines; moving on by one after each hit keeps the search from finding the same
  // one again.
  for (size_t at = 0; (at = answers.find("HTTP/1.1 201", at)) != std::string::npos; ++at) ++created;
  EXPECT_EQ(created, 3u) << answers;
  std::set<std::string> names;
  for (const json& f : http->get("/api/folders").json()) names.insert(f["name"]);
  // A set makes the check independent of the listing order. The exact names show that no body lost
  // bytes or ran into its neighbour.
  EXPECT_EQ(names, (std::set<std::string>{"one", "two", "three"}));
}

// A download whose client goes away in the middle ends that connection only.
TEST_F(ServerTest, AClientThatLeavesDuringADownloadLeavesTheServerUp) {
  const std::string docs = folder("docs");
  // 8 MiB is far more than the 4096 bytes read below, so the client leaves early in the transfer.
  const std::string content(8 << 20, 'd');
  upload(docs, "/big.bin", content);
  // Several rounds, so that damage left behind by one broken connection can show in the next.
  for (int i = 0; i < 3; ++i) {
    const int fd = connectToServer(server->port());
    ASSERT_GE(fd, 0);
    const std::string get = "GET /api/sync/download/" + sha256Hex(content) +
                            " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    char buf[4096];
    // Waiting for the first bytes makes sure the answer is under way before the socket is closed.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);  // with most of the answer unread
  }
  // The same content must still arrive whole over the regular client, which shows that both the
  // server and the stored bytes outlived the broken transfers.
  EXPECT_EQ(http->get("/api/sync/download/" + sha256Hex(content)).body.size(), content.size());
}

}  // namespace
}  // namespace quorvel::devserver::testing
