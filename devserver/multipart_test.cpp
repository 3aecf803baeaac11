// The streaming multipart reader on a body exactly as libcurl's MIME writer
// sends it, cut into pieces of every awkward size, and on malformed bodies.
#include "devserver/multipart.h"

#include <gtest/gtest.h>

#include "devserver/exchange.h"
#include "devserver/test_fixture.h"

namespace quorvel::devserver {
namespace {

// Records the calls of the parser. Content is appended because one part may come in several data()
// calls, and parts.back() relies on begin() having come first.
struct Collected : PartHandler {
  struct Part {
    PartHeaders headers;
    std::string content;
    bool ended = false;
  };
  std::vector<Part> parts;

  Result<> begin(const PartHeaders& h) override {
    parts.push_back({h, "", false});
    return {};
  }
  Result<> data(std::string_view bytes) override {
    parts.back().content.append(bytes);
    return {};
  }
  Result<> end() override {
    parts.back().ended = true;
    return {};
  }
};

// Returns the first error from write() or finish(), or else the collected parts. substr() shortens
// the last piece; piece must not be 0, or the loop would not advance.
Result<std::vector<Collected::Part>> parseInPieces(std::string_view boundary, std::string_view body,
                                                   size_t piece) {
  Collected c;
  MultipartParser p(boundary, c);
  for (size_t i = 0; i < body.size(); i += piece) QV_TRY(p.write(body.substr(i, piece)));
  QV_TRY(p.finish());
  return c.parts;
}

// A chunk upload body captured from libcurl on its way to a real server.
std::string curlBody(const std::string& content) {
  auto server = Server::Start({}).value();
  testing::TestHttp http(server->url(), server->issueToken("a@b.c").value());
  std::string sent;
  // The reply is not looked at, since the test needs just the request body copied into sent.
  http.uploadChunk("the-upload-id", content, &sent);
  return sent;
}

TEST(MultipartParser, ReadsCurlsBodyInPiecesOfAnySize) {
  // Content that looks like a delimiter in parts: CRLF, dashes, boundary-ish.
  std::string content = "line one\r\n--\r\n------------------------\r\n-x";
  // The length is given because the literal contains a NUL, at which a plain C string would end.
  content += std::string("\0\xff\r", 3);
  // Larger than the 4096-byte piece, so the content spans several writes at all sizes but the
  // last.
  content += std::string(70000, 'z');
  const std::string body = curlBody(content);
  ASSERT_TRUE(body.starts_with("--"));
  // The first line is "--" plus the boundary; starting at 2 and taking 2 less than the line's
  // length leaves the boundary alone.
  const std::string boundary = body.substr(2, body.find("\r\n") - 2);

  // One-byte pieces cut each delimiter at each possible place, while body.size() delivers
  // everything in a single write.
  for (size_t piece :
       {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(4096), body.size()}) {
    SCOPED_TRACE(piece);
    auto parts = parseInPieces(boundary, body, piece);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].headers.name, "upload_id");
    EXPECT_FALSE((*parts)[0].headers.filename);
    EXPECT_EQ((*parts)[0].content, "the-upload-id");
    EXPECT_EQ((*parts)[1].headers.name, "data");
    EXPECT_EQ((*parts)[1].headers.filename, "chunk");
    EXPECT_EQ((*parts)[1].headers.contentType, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a failure does not print 70,000 bytes.
    EXPECT_TRUE((*parts)[1].content == content);
    EXPECT_TRUE((*parts)[1].ended);
  }
}

TEST(MultipartParser, BoundaryComesFromTheContentType) {
  EXPECT_EQ(MultipartParser::boundaryOf("multipart/form-data; boundary=abc").value(), "abc");
  // The media type matches in any letter case, and the quotes let the boundary hold a space and a
  // colon.
  EXPECT_EQ(MultipartParser::boundaryOf("Multipart/Form-Data;boundary=\"a b:c\"").value(), "a b:c");
  for (const char* bad : {"application/json", "multipart/form-data", "multipart/form-data; x=1",
                          "multipart/form-data; boundary="}) {
    auto r = MultipartParser::boundaryOf(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(httpStatusOf(r.error()), 400);
  }
}

TEST(MultipartParser, SkipsPreambleAndEpilogueAndTakesEmptyParts) {
  // The first part's content is empty, its boundary line ends in padding, and the second part has
  // a lower-case header name, an unquoted name and an escaped quote in its filename.
  const std::string body =
      "preamble text\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n--b  \r\n"
      "content-disposition: form-data; name=y; filename=\"q\\\"uote\"\r\n\r\nY\r\n--b--\r\n"
      "epilogue";
  auto parts = parseInPieces("b", body, 5);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content, "");
  EXPECT_EQ((*parts)[1].headers.name, "y");
  EXPECT_EQ((*parts)[1].headers.filename, "q\"uote");
  EXPECT_EQ((*parts)[1].content, "Y");
}

TEST(MultipartParser, RefusesMalformedBodies) {
  // The first two cases pass through each write() and fail in finish(); the others fail in
  // write(). The last one sends 20,000 header bytes without a blank line, past the 16 KiB limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue"},
      {"no boundary at all", "just text"},
      {"part without a name", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--b--"},
      {"header without colon", "--b\r\nnonsense\r\n\r\nv\r\n--b--"},
      {"junk after boundary", "--b junk\r\n\r\nv\r\n--b--"},
      {"endless headers", "--b\r\nX: " + std::string(20000, 'h')},
  };
  for (const auto& [name, body] : cases) {
    auto parts = parseInPieces("b", body, 3);
    ASSERT_FALSE(parts) << name;
    EXPECT_EQ(httpStatusOf(parts.error()), 400) << name;
  }
}

}  // namespace
}  // namespace quorvel::devserver
