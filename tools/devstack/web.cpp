/*
 * Answers plain HTTP requests with a small HTML page and runs a WebSocket echo, both on one
 * loopback port. Start opens the acceptor and the constructor hands it to serveHttp, together with
 * handleWeb for ordinary requests and echo for sockets. The page's script connects back to the
 * echo path on the host it was loaded from, so loading it exercises both handlers.
 */
#include "tools/devstack/web.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvia::devstack {
namespace {

namespace websocket = boost::beast::websocket;
// Makes awaited operations return their error code as a value instead of throwing, so each
// co_await below must check it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

Response handleWeb(const Request& req) {
  const std::string target(req.target());
  // Without a '?', find gives npos and substr keeps the whole target. "/Kelvara/web?x=1" becomes
  // "/Kelvara/web" and is redirected, losing its query.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/" || path == "/Kelvara" || path == "/Kelvara/web") {
    auto res = reply(req, http::status::found, "text/plain; charset=utf-8", "");
    res.set(http::field::location, kWebRoot);
    return res;
  }
  if (path != kWebRoot) {
    return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Nicht gefunden\n");
  }
  // Tested after the path, so a POST to an unknown path gets 404 and a POST to "/" gets the
  // redirect.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "GET only\n");
  }
  return reply(req, http::status::ok, "text/html; charset=utf-8", webPage());
}

// Echoes every message back with its type, until the peer closes.
asio::awaitable<void> echo(boost::beast::tcp_stream stream, Request req) {
  const std::string target(req.target());
  if (target.substr(0, target.find('?')) != kEchoPath) {
    Response res = reply(req, http::status::not_found, "text/plain", "no WebSocket here\n");
    res.keep_alive(false);
    // Sets the length headers from the body; it must precede the write.
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple);
    co_return;
  }
  // The stream is moved from here on, so the plain HTTP refusal has to come earlier.
  websocket::stream<boost::beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  // Caps a message at 1 MiB; a larger one fails the read and ends the session.
  ws.read_message_max(1 << 20);
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) co_return;
  for (;;) {
    boost::beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, tuple);
    if (rec) co_return;
    // Copies the text or binary kind of the message just read, so it must run between the read and
    // the write.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), tuple);
    if (wec) co_return;
  }
}

}  // namespace

Result<std::unique_ptr<WebServer>> WebServer::Start(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which port() then reports.
  auto acceptor = listenLoopback(ex, 0, ec);
  if (ec) return Error("web server cannot listen: " + ec.message());
  return std::make_unique<WebServer>(std::move(acceptor));
}

WebServer::WebServer(tcp::acceptor acceptor)
    : acceptor_(std::move(acceptor)), port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(acceptor_.get_executor(), serveHttp(acceptor_, handleWeb, echo), asio::detached);
}

void WebServer::close() {
  boost::system::error_code ignored;
  // Stops accepting only; running echo sessions own their streams and continue. The error-code
  // overload keeps this from throwing.
  acceptor_.close(ignored);
}

std::string webPage() {
  // Starting with a std::string makes each + a string concatenation. The script spells out the
  // echo path itself, so it must change along with kEchoPath.
  return std::string(R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>)") +
         kWebTitle +
         R"(</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; max-width: 40rem; }
code { background: #f2f2f2; padding: 0 .2rem; }
#log { white-space: pre-wrap; border: 1px solid #ccc; padding: .5rem; min-height: 4rem; }
</style>
</head>
<body>
<h1>)" + kWebTitle +
         R"(</h1>
<p>Diese Seite kommt über den Pool-Stream „web“ vom Entwicklungsstapel. Sie ersetzt die
Weboberfläche der Cloud-Instanz.</p>
<p>WebSocket-Echo über denselben Weg:</p>
<form id="f"><input id="msg" value="Hallo Instanz" size="30"> <button>Senden</button></form>
<div id="log"></div>
<script>
(function () {
  var log = document.getElementById("log");
  function line(t) { log.textContent += t + "\n"; }
  var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host +
            "/Kelvara/web/echo";
  var ws = new WebSocket(url);
  ws.onopen = function () { line("verbunden"); };
  ws.onmessage = function (e) { line("Echo: " + e.data); };
  ws.onclose = function () { line("getrennt"); };
  document.getElementById("f").onsubmit = function (e) {
    e.preventDefault();
    if (ws.readyState === 1) ws.send(document.getElementById("msg").value);
  };
})();
</script>
</body>
</html>
)";
}

}  // namespace quorvia::devstack
