// Request bodies in and answers out on the server's HTTP connections.
#include "devserver/message_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace quorvel::devserver {

namespace {

// Bodies move between a connection and memory or disk in pieces up to this
// size.
constexpr size_t kIoChunk = 1 << 20;

// Sends the next `count` bytes of file fd on socket sock; false when either
// fails or the file ends early. sendfile has no flag against SIGPIPE (a
// peer that left would end the process): the signal is held back during
// the call, and one that it raised is taken before the mask is restored.
bool sendFile(int sock, int fd, int64_t count) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool broken = false;
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  while (count > 0) {
    ssize_t n =
        ::sendfile(sock, fd, &offset, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    count -= n;
  }
  if (broken) {
    const timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return count == 0;
}

}  // namespace

template <class Stream>
bool readBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Call& call,
              Error& callError) {
  auto deliver = [&](const char* data, size_t n) {
    if (auto r = call.write(std::string_view(data, n)); !r) {
      callError = r.error();
      return false;
    }
    return true;
  };
  if (parser.is_done()) return true;
  if (auto remaining = parser.content_length_remaining(); remaining && !parser.chunked()) {
    // A body of announced length is taken as it is: first what came with
    // the head, then straight from the socket in large pieces (the parser
    // would read it a few hundred bytes at a time and copy it once more).
    uint64_t left = *remaining;
    const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
    if (early > 0) {
      if (!deliver(static_cast<const char*>(buffer.data().data()), early)) return false;
      buffer.consume(early);
      left -= early;
    }
    std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(left, kIoChunk)));
    while (left > 0) {
      beast::error_code ec;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      const size_t n = stream.read_some(asio::buffer(chunk.data(), want), ec);
      if (ec) return false;
      if (!deliver(chunk.data(), n)) return false;
      left -= n;
    }
    return true;
  }
  std::vector<char> chunk;
  while (!parser.is_done()) {
    if (chunk.empty()) chunk.resize(256 * 1024);
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
    size_t n = chunk.size() - parser.get().body().size;
    if (n == 0) continue;
    if (!deliver(chunk.data(), n)) return false;
  }
  return true;
}

template <class Stream>
bool writeResponse(Stream& stream, Response& r, unsigned version, bool keepAlive,
                   RequestHandler& handler) {
  beast::error_code ec;
  if (!r.file) {
    http::response<http::string_body> res{http::status::ok, version};
    res.result(static_cast<unsigned>(r.status));
    res.set(http::field::server, "quorvel-devserver");
    res.set(http::field::content_type, r.contentType);
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    http::write(stream, res, ec);
    return !ec;
  }

  const FileContent& f = *r.file;
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Its last file went since the request looked the content up.
    Response missing = handler.errorResponse(httpError(404, "content not found"));
    writeResponse(stream, missing, version, false, handler);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const bool cut = f.cutAfter >= 0 && f.cutAfter < f.size;
  // A resized answer is framed honestly for the length it sends: only the
  // content is a lie.
  const int64_t sent = std::max<int64_t>(f.size + f.resize, 0);
  http::response<http::empty_body> res{http::status::ok, version};
  res.result(static_cast<unsigned>(r.status));
  res.set(http::field::server, "quorvel-devserver");
  res.set(http::field::content_type, r.contentType);
  res.content_length(static_cast<uint64_t>(sent));
  res.keep_alive(keepAlive && !cut);
  http::response_serializer<http::empty_body> serializer{res};
  http::write_header(stream, serializer, ec);
  if (ec) return false;
  int64_t left = cut ? f.cutAfter : std::min(f.size, sent);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Plain content goes from the page cache to the socket without passing
    // through this process.
    if (!f.corrupt && f.bytesPerSecond <= 0) {
      if (!sendFile(stream.native_handle(), fd, left)) return false;
      left = 0;
    }
  }
  std::vector<char> buf(left > 0 ? kIoChunk : 0);
  const int64_t piece =
      f.bytesPerSecond > 0 ? std::min<int64_t>(f.bytesPerSecond, kIoChunk) : kIoChunk;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, piece)));
    if (n < 0 && errno == EINTR) continue;
    // A content that cannot be read to its announced end leaves no way to
    // finish the answer: the connection ends.
    if (n <= 0) return false;
    if (f.corrupt) {
      for (ssize_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] ^= 0x5a;
    }
    asio::write(stream, asio::buffer(buf.data(), static_cast<size_t>(n)), ec);
    if (ec) return false;
    left -= n;
    // A trickle: the client's leaving (or the server's stop) ends it, as the
    // next write fails.
    if (f.bytesPerSecond > 0 && left > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!cut && sent > f.size) {
    const std::vector<char> padding(static_cast<size_t>(sent - f.size), 'x');
    asio::write(stream, asio::buffer(padding), ec);
    if (ec) return false;
  }
  return !cut;
}
template bool readBody(tcp::socket&, beast::flat_buffer&, RequestParser&, Call&, Error&);
template bool readBody(TlsStream&, beast::flat_buffer&, RequestParser&, Call&, Error&);
template bool writeResponse(tcp::socket&, Response&, unsigned, bool, RequestHandler&);
template bool writeResponse(TlsStream&, Response&, unsigned, bool, RequestHandler&);

}  // namespace quorvel::devserver
