// Boost.Beast types shared by transport.cpp, message_io.{h,cpp} and
// websocket.cpp only; nothing else includes this header (Beast is slow to
// compile).
#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

namespace quorvel::devserver {

class Hub;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using UpgradeRequest = http::request<http::empty_body>;

// Opens a notification channel for the user on a connection whose upgrade
// request has been read and admitted. The channel registers with the hub
// before its handshake answer goes out, so nothing sent after the client
// sees the answer is missed.
void startWebSocket(tcp::socket&& socket, UpgradeRequest&& request, std::string userId, Hub& hub);
void startWebSocket(TlsStream&& stream, UpgradeRequest&& request, std::string userId, Hub& hub);

}  // namespace quorvel::devserver
