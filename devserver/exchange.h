// What the network layer and the request handlers exchange: the head of a
// request, the answer, and the sink that takes a request body while it
// arrives. Keeps the handlers free of the HTTP library.
//
// Failures inside the server are Error values that carry the HTTP status to
// answer (httpError); anything else is answered as 500. Plain values; a Call
// belongs to the one connection thread that runs its request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorvel::devserver {

struct RequestHead {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", still escaped
  std::string authorization;
  std::string contentType;
  std::optional<uint64_t> contentLength;  // none for a chunked body
  std::string peer;                       // "127.0.0.1:51234", for the log
};

// Content streamed from a file instead of an in-memory body.
struct FileContent {
  std::string path;
  int64_t size = 0;
  int64_t cutAfter = -1;       // >= 0: send only this many bytes, then close
  bool corrupt = false;        // send other bytes of the same length
  int64_t resize = 0;          // announce and send this many bytes more (or fewer)
  int64_t bytesPerSecond = 0;  // > 0: send this many bytes a second, no faster
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::optional<FileContent> file;
  bool close = false;  // close the connection after this answer
};

// One request whose body is being received.
class Call {
 public:
  virtual ~Call() = default;
  // The next piece of the body; an error stops the transfer and is answered
  // (the connection is then closed, since the rest of the body is unread).
  virtual Result<> write(std::string_view data) = 0;
  // The body has ended: the answer.
  virtual Response finish() = 0;
};

// The server side of every request, implemented by the router.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  struct Begin {
    std::optional<Response> answer;  // answer at once; the body is not wanted
    std::unique_ptr<Call> call;      // otherwise: where the body goes
  };
  virtual Begin begin(const RequestHead& head) = 0;
  // A WebSocket handshake for head: the user ID to open a channel for, or
  // the answer that refuses it.
  virtual std::expected<std::string, Response> beginWebSocket(const RequestHead& head) = 0;
  // The error answer for a failure of the transport itself (body too large).
  virtual Response errorResponse(const Error& error) = 0;
  // Called once per answered request.
  virtual void logRequest(const RequestHead& head, int status, double millis) = 0;
};

// An error that answers with `status` and {"error": message}.
Error httpError(int status, std::string message);
// The status carried by the error or one of its causes; 500 when none.
int httpStatusOf(const Error& error);

Response jsonResponse(int status, const OrderedJson& body);
// {"error": "<message>"} with the error's status.
Response errorResponse(const Error& error);

}  // namespace quorvel::devserver
