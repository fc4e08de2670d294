#pragma once

// A small HTTP/1.1 server for the loopback interface, run on the one event-loop thread.
//
// Handlers. The common form answers with a whole response:
//
//   asio::awaitable<http::response<http::string_body>> handler(const httpd::Request& req,
//                                                              const Context& ctx);
//
// `req.header` holds the method, target and fields; `co_await req.readBody(limit)` reads the
// whole body, and a body longer than `limit` bytes fails with kBodyTooLargeText (the handler
// turns that into its own answer). `ctx` ends when the connection ends or the server closes.
// The server fills in Content-Length (prepare_payload) and the keep-alive fields; a body the
// handler left unread closes the connection after the answer.
//
// Handlers that stream their answer or take over the connection after a 101 answer (a reverse
// proxy) use the Exchange form instead:
//
//   asio::awaitable<void> handler(httpd::Exchange& ex, const Context& ctx);
//
// Time limits (all per server, zero means none): reading a request header (from the accept, or
// from the first byte of a later request on the same connection), reading the whole request
// (same start), writing the response (from its first byte to its last) and the idle time
// between two requests of one connection. A connection that has sent nothing yet is under the
// header limit from its accept on, whatever the idle limit. A header larger than
// `maxHeaderBytes` is answered with 431 and the connection closed.
//
// Overload. With `maxConnections` set, the server serves at most that many connections at once
// (taken-over ones not counted). A connection accepted beyond it first makes room by closing
// the connection that has waited longest for its next request, since a client that sends
// nothing must not keep one that does out; when every connection is inside a request, the new
// one gets a 503 and is closed at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/conn.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpd/conn_stream.hpp"

namespace quorvia::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

inline const char* const kBodyTooLargeText = "http: request body too large";

// What Serve returns after Close or Shutdown: the server's own end, not a failure.
inline bool isServerClosed(const Error& e) {
  return e.serverClosed();
}

struct Limits {
  Clock::duration readHeader{};
  Clock::duration readRequest{};
  Clock::duration writeResponse{};
  Clock::duration idle{};
  std::size_t maxHeaderBytes = 8192;
  std::size_t maxConnections = 0;  // zero: no limit
};

inline const char* const kOverloadedText = "503 Service Unavailable";

// One request as the handler sees it.
struct Request {
  http::request_header<> header;
  // The client's address as "ip:port".
  std::string remoteAddress;
  // Reads the rest of the body, at most `limit` bytes; longer fails with kBodyTooLargeText.
  std::function<asio::awaitable<Result<std::string>>(std::size_t limit)> readBody;
  // Reads the next piece of the body into the buffer; 0 bytes without error once it is complete.
  std::function<asio::awaitable<Result<std::size_t>>(std::span<std::byte>)> readSome;
  // True when the request announced a body (Content-Length above 0 or chunked).
  bool hasBody = false;
  // How the body is framed: chunked, or the declared length.
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;

  http::verb method() const { return header.method(); }
  std::string_view target() const { return header.target(); }
  // The first value of a field, empty when absent.
  std::string_view field(std::string_view name) const;
};

// A connection taken over after a 101 answer: the socket and the client's bytes that the server
// had already read past the request header.
struct Upgraded {
  std::shared_ptr<Conn> conn;
  std::string buffered;
};

class Connection;

// One request and the way to answer it.
class Exchange {
 public:
  explicit Exchange(Connection& c) : c_(c) {}
  const Request& request() const;

  // A whole response, Content-Length filled in.
  asio::awaitable<Error> respond(http::response<http::string_body> res);

  // A streamed response: the header (with Content-Length or chunked set by the caller, or
  // neither for a body that ends with the connection), then pieces of the body, then the end.
  // A streamed response that is not finished ends the connection after the handler returns.
  // When the answer has no body (HEAD, 1xx, 204, 304) only the header goes out.
  asio::awaitable<Error> writeHeader(http::response_header<> header);
  asio::awaitable<Error> writeBody(std::span<const std::byte> data);
  asio::awaitable<Error> finish();

  // Writes the 101 header and hands over the connection; the server forgets it (Close and
  // Shutdown no longer touch it) and the caller owns it from here on.
  asio::awaitable<Result<Upgraded>> takeOver(http::response_header<> header);

  bool responded() const;

 private:
  Connection& c_;
};

using Handler = std::function<asio::awaitable<http::response<http::string_body>>(const Request&,
                                                                                 const Context&)>;
using ExchangeHandler = std::function<asio::awaitable<void>(Exchange&, const Context&)>;

namespace detail {
struct ServerState;
}

class Server {
 public:
  // `base` is the context every connection's context derives from.
  Server(Context base, Limits limits, Handler handler);
  Server(Context base, Limits limits, ExchangeHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listener until Close or Shutdown (then an error of kind ServerClosed) or a
  // failure of the listener (its error). One coroutine serves each connection.
  asio::awaitable<Error> Serve(asio::ip::tcp::acceptor listener);

  // Closes the listener and every open connection at once, active ones included; connections
  // already taken over stay open. Returns the listener's close error. Safe to call again.
  Error Close();

  // Stops accepting, closes idle connections and lets active requests finish; when `ctx` ends
  // first, closes everything as Close does and returns the context's error.
  asio::awaitable<Error> Shutdown(const Context& ctx);

  // Connections currently served (taken-over ones not counted).
  std::size_t openConnections() const;

 private:
  static asio::awaitable<Error> serveLoop(std::shared_ptr<detail::ServerState> st,
                                          asio::ip::tcp::acceptor listener);
  std::shared_ptr<detail::ServerState> s_;
};

}  // namespace quorvia::httpd
