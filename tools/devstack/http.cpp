/*
 * Runs a small HTTP server on coroutines. serveHttp() accepts connections and gives each its own
 * serveConnection(), which reads a request, calls the handler and writes the answer, over and over
 * while keep-alive holds. A WebSocket request leaves this loop for good when an upgrade handler is
 * set.
 */
#include "tools/devstack/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

namespace quorvia::devstack {
namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBody = 64 * 1024;
// An idle or slow client is dropped after this long.
constexpr std::chrono::seconds kIdle{30};

asio::awaitable<void> serveConnection(tcp::socket socket, Handler handler, UpgradeHandler upgrade) {
  boost::beast::tcp_stream stream(std::move(socket));
  // Kept across requests, because a read may already take in the start of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    // One deadline covers reading the request and writing its answer; it starts anew each round.
    stream.expires_after(kIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
    if (ec) co_return;
    Request req = parser.release();
    if (upgrade && boost::beast::websocket::is_upgrade(req)) {
      // The deadline would otherwise stay armed and cut off the upgraded connection.
      stream.expires_never();
      co_await upgrade(std::move(stream), std::move(req));
      co_return;
    }
    Response res = handler(req);
    // Sets Content-Length from the body, so the client can tell where the answer ends on a kept
    // connection.
    res.prepare_payload();
    const bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple);
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Response reply(const Request& req, http::status status, const std::string& contentType,
               std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

// The acceptor is held by reference and must outlive this loop.
asio::awaitable<void> serveHttp(tcp::acceptor& acceptor, Handler handler, UpgradeHandler upgrade) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), handler, upgrade),
                   asio::detached);
  }
}

tcp::acceptor listenLoopback(const asio::any_io_executor& ex, std::uint16_t port,
                             boost::system::error_code& ec) {
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error; the acceptor
  // is listening only when `ec` is clear.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

}  // namespace quorvia::devstack
