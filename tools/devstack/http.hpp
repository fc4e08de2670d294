#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

// A small HTTP/1.1 server loop for the stack's loopback servers.
namespace quorvia::devstack {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;
// Takes over a connection whose request asks for a WebSocket upgrade.
using UpgradeHandler = std::function<asio::awaitable<void>(boost::beast::tcp_stream, Request)>;

// An answer to `req` with the given status, content type and body; keep-alive follows the request.
Response reply(const Request& req, http::status status, const std::string& contentType,
               std::string body);

// Serves every connection accepted on `acceptor` in its own task until the acceptor is closed.
// Request bodies above 64 KiB are refused.
asio::awaitable<void> serveHttp(tcp::acceptor& acceptor, Handler handler,
                                UpgradeHandler upgrade = {});

// A listening acceptor on 127.0.0.1:port (0 for any free port).
tcp::acceptor listenLoopback(const asio::any_io_executor& ex, std::uint16_t port,
                             boost::system::error_code& ec);

}  // namespace quorvia::devstack
