// Harness of the reference server's multipart/form-data reader. The input's
// first line is the Content-Type header value, the rest is the body.
//
// The body is read three ways: in one piece, in pieces of varying sizes and
// with a handler that refuses at some call. Where the body is cut must not
// change what the parser hands on; a refusal must stop it at once.
#include <cstdint>
#include <vector>

#include "devserver/multipart.h"
#include "fuzz/harness.h"

namespace quorvel::fuzz {

namespace {

using devserver::MultipartParser;
using devserver::PartHandler;
using devserver::PartHeaders;

constexpr std::string_view kName = "multipart";

constexpr std::string_view kTokens[] = {
    "\r\n",
    "\r\n\r\n",
    "--",
    "\r\n--B",
    "\r\n--B--",
    "\r\n--B\r\n",
    "multipart/form-data; boundary=",
    "boundary=\"B\"",
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n",
    "Content-Disposition: form-data; name=\"folder_id\"\r\n",
    "Content-Type: application/octet-stream\r\n",
    "name=",
    "filename=",
    "; ",
    "\\\"",
    "\"",
};

// A body piece that cannot reach the handler because of the parser's limits
// on boundary lines and header blocks; when such a limit is met depends on
// where the body was cut.
bool isLimitError(const Error& e) {
  const std::string& m = e.message();
  return m.find("bad boundary line") != std::string::npos ||
         m.find("part headers too large") != std::string::npos;
}

struct Event {
  enum Kind { Begin, Data, End } kind;
  std::string name, filename, contentType;  // Begin
  bool hasFilename = false;
  std::string bytes;  // Data: consecutive pieces joined

  bool operator==(const Event&) const = default;
};

class Recorder : public PartHandler {
 public:
  // refuseAt: the number of the handler call (from 0) that fails, or -1.
  explicit Recorder(int refuseAt = -1) : refuseAt_(refuseAt) {}

  Result<> begin(const PartHeaders& h) override {
    QV_FUZZ_CHECK(kName, !open_, "a part begins before the previous one ended");
    QV_FUZZ_CHECK(kName, !refused_, "the handler was called after it refused");
    open_ = true;
    events.push_back(Event{.kind = Event::Begin,
                           .name = h.name,
                           .filename = h.filename.value_or(""),
                           .contentType = h.contentType,
                           .hasFilename = h.filename.has_value()});
    return answer();
  }
  Result<> data(std::string_view bytes) override {
    QV_FUZZ_CHECK(kName, open_, "part content outside a part");
    QV_FUZZ_CHECK(kName, !bytes.empty(), "an empty piece of part content");
    QV_FUZZ_CHECK(kName, !refused_, "the handler was called after it refused");
    if (events.empty() || events.back().kind != Event::Data) {
      events.push_back(Event{.kind = Event::Data});
    }
    events.back().bytes.append(bytes);
    return answer();
  }
  Result<> end() override {
    QV_FUZZ_CHECK(kName, open_, "a part ends that never began");
    QV_FUZZ_CHECK(kName, !refused_, "the handler was called after it refused");
    open_ = false;
    events.push_back(Event{.kind = Event::End});
    return answer();
  }

  std::vector<Event> events;
  int calls = 0;
  bool open() const { return open_; }

 private:
  Result<> answer() {
    if (calls++ != refuseAt_) return {};
    refused_ = true;
    return fail(Error("handler refused"));
  }

  const int refuseAt_;
  bool open_ = false;
  bool refused_ = false;
};

// Small deterministic generator for the cut points, so that one input is
// always read the same way.
struct Cuts {
  uint64_t state;
  size_t next(size_t limit) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return 1 + static_cast<size_t>(state % limit);
  }
};

uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

struct Outcome {
  Result<> result;
  std::vector<Event> events;
  int calls = 0;
  bool openAtEnd = false;
};

// Reads body through a parser, cutting it where `pieceSize` says.
template <class PieceSize>
Outcome read(const std::string& boundary, std::string_view body, int refuseAt,
             PieceSize pieceSize) {
  Recorder recorder(refuseAt);
  MultipartParser parser(boundary, recorder);
  Result<> r;
  for (size_t at = 0; r && at < body.size();) {
    const size_t n = std::min(pieceSize(), body.size() - at);
    r = parser.write(body.substr(at, n));
    at += n;
  }
  if (r) r = parser.finish();
  return Outcome{std::move(r), std::move(recorder.events), recorder.calls, recorder.open()};
}

std::string describe(const Result<>& r) {
  return r ? "success" : r.error().message();
}

void run(std::string_view input) {
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return;
  auto boundary = MultipartParser::boundaryOf(input.substr(0, eol));
  if (!boundary) return;
  const std::string_view body = input.substr(eol + 1);

  const Outcome whole = read(*boundary, body, -1, [&] { return body.size(); });
  if (whole.result) {
    QV_FUZZ_CHECK(kName, !whole.openAtEnd, "the body ended inside a part");
  }

  Cuts cuts{fingerprint(input)};
  const size_t maxPiece = 1 + cuts.next(64);
  const Outcome pieces = read(*boundary, body, -1, [&] { return cuts.next(maxPiece); });
  if (!pieces.result && isLimitError(pieces.result.error()) &&
      describe(pieces.result) != describe(whole.result)) {
    // Cut at another place, a long line met its limit in one reading only.
  } else {
    QV_FUZZ_CHECK(kName, describe(pieces.result) == describe(whole.result),
                  "read in pieces of up to {} bytes the body gives \"{}\", in one piece \"{}\"",
                  maxPiece, describe(pieces.result), describe(whole.result));
    QV_FUZZ_CHECK(kName, pieces.events == whole.events,
                  "read in pieces of up to {} bytes the body gives other parts", maxPiece);
  }

  // A handler's error stops the parser at once and comes back unchanged.
  if (whole.calls > 0) {
    const int refuseAt = static_cast<int>(fingerprint(body) % static_cast<uint64_t>(whole.calls));
    const Outcome refused = read(*boundary, body, refuseAt, [&] { return cuts.next(maxPiece); });
    QV_FUZZ_CHECK(kName, refused.calls <= refuseAt + 1 && !refused.result,
                  "the parser went on after its handler refused call {}", refuseAt);
    if (refused.calls == refuseAt + 1) {
      QV_FUZZ_CHECK(kName, refused.result.error().message() == "handler refused",
                    "the handler's error came back as \"{}\"", refused.result.error().message());
    }
  }
}

}  // namespace

Harness multipartHarness() {
  return {.name = kName, .run = &run, .tokens = kTokens, .json = false};
}

}  // namespace quorvel::fuzz
