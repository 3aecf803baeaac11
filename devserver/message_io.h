// The messages of the server's HTTP connections: a request's body read into
// its Call, and the answer written back, from memory or streamed from disk
// with the faults that FileContent asks for. Used by the connection threads
// in transport.cpp; like it, this stays behind the Transport interface
// (Beast is slow to compile).
//
// Both are defined for the two kinds of connection, tcp::socket and
// TlsStream, and block the calling thread until they are done.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "devserver/beast_common.h"
#include "devserver/exchange.h"

namespace quorvel::devserver {

using RequestParser = http::request_parser<http::buffer_body>;

// Reads the rest of the body of the request whose head parser has read,
// starting with what buffer already holds, and hands it to call in order.
// Returns true once the body has ended (at once when it has none). False
// when call.write() fails, with its error in callError, or when the
// connection fails or the body is malformed, with callError untouched.
template <class Stream>
bool readBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Call& call,
              Error& callError);

// Writes r on stream as the answer to a request of HTTP version `version`
// (11 for 1.1), keeping the connection open when keepAlive; r.body is moved
// out. A file's contents go out with the length they are announced with;
// when the file has gone, handler's 404 "content not found" is written
// instead. Returns whether the connection can take another request: false
// when a write failed, the file could not be read to its announced end, the
// answer was cut short on purpose (FileContent::cutAfter) or the file had
// gone.
template <class Stream>
bool writeResponse(Stream& stream, Response& r, unsigned version, bool keepAlive,
                   RequestHandler& handler);

extern template bool readBody(tcp::socket&, beast::flat_buffer&, RequestParser&, Call&, Error&);
extern template bool readBody(TlsStream&, beast::flat_buffer&, RequestParser&, Call&, Error&);
extern template bool writeResponse(tcp::socket&, Response&, unsigned, bool, RequestHandler&);
extern template bool writeResponse(TlsStream&, Response&, unsigned, bool, RequestHandler&);

}  // namespace quorvel::devserver
