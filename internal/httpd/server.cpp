/*
 * Accepts TCP connections and serves HTTP/1.1 requests on them, one coroutine per connection.
 * serveLoop() makes room or refuses at the connection limit, registers the connection in the
 * shared ServerState and spawns serve(), which repeats: wait for a first byte, parse the header,
 * run the handler, then decide whether the connection can carry another request. The handler
 * answers through an Exchange and reads the body through callbacks in the Request; both lead back
 * to the Connection. Plain flags and the map of open connections are shared without locks, so
 * everything has to run on the one event-loop thread.
 */
#include "internal/httpd/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/socket_conn.hpp"

namespace quorvia::httpd {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

// A limit of zero or less gives no deadline, which is how a zero in Limits switches a limit off.
Deadline after(Clock::time_point start, Clock::duration limit) {
  if (limit <= Clock::duration::zero()) return std::nullopt;
  return start + limit;
}

// An empty deadline means "no limit", so the other one wins: 10 s and none give 10 s, 10 s and 5 s
// give 5 s.
Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Errors where the peer has gone, stalled or been cut off. readHeader() sends no 400 for these,
// only for bytes that do not parse.
bool quietEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::timed_out || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == http::error::partial_message;
}

// Accept failures that may pass by themselves, such as running out of descriptors. serveLoop()
// waits and retries on these, while other errors end it.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again;
}

}  // namespace

std::string_view Request::field(std::string_view name) const {
  auto it = header.find(name);
  if (it == header.end()) return {};
  return it->value();
}

namespace detail {

// State shared by the Server, its accept loop and its connections. Each of them holds it by shared
// pointer, so it outlives the Server object while coroutines are still unwinding.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Context b, Limits l, ExchangeHandler h)
      : base(std::move(b)), limits(l), handler(std::move(h)) {}

  Context base;
  Limits limits;
  ExchangeHandler handler;
  std::optional<asio::ip::tcp::acceptor> listener;
  bool closed = false;
  bool shuttingDown = false;
  // Ids start at 1 and are not reused, so a late forget() cannot erase another connection's entry.
  std::uint64_t nextId = 1;
  // Connections are owned by the coroutines that serve them; the server only tracks them, so
  // that a connection and the server never keep each other alive.
  std::map<std::uint64_t, std::weak_ptr<Connection>> open;

  // A listener that is missing or already closed is no error, which lets Close() be repeated and
  // follow Shutdown().
  Error closeListener() {
    if (!listener || !listener->is_open()) return {};
    boost::system::error_code ec;
    listener->close(ec);
    if (ec) return Error(ec.message());
    return {};
  }
  void closeAll();
  void closeIdle();
  bool makeRoom();
};

}  // namespace detail

// One accepted connection and the request it is serving.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The initialisers depend on member order: stream_ needs conn_, and both stream_ and ctx_ need
  // st_.
  Connection(std::shared_ptr<detail::ServerState> st, asio::ip::tcp::socket sock)
      : st_(std::move(st)),
        conn_(std::make_shared<TcpConn>(std::move(sock))),
        stream_(conn_, st_->base.executor()),
        ctx_(st_->base.withCancel()),
        accepted_(Clock::now()) {}

  asio::awaitable<void> serve();

  // Ends the handler's context first, then the socket, so that pending work fails and serve()
  // unwinds. The entry in the open map stays until forget() runs.
  void forceClose() {
    ctx_.cancel();
    conn_->Close();
  }
  bool idle() const { return idle_; }
  Clock::time_point idleSince() const { return idleSince_; }

  // Exchange's operations.
  const Request& request() const { return req_; }
  asio::awaitable<Error> respond(http::response<http::string_body> res);
  asio::awaitable<Error> writeHeader(http::response_header<> header);
  asio::awaitable<Error> writeBody(std::span<const std::byte> data);
  asio::awaitable<Error> finish();
  asio::awaitable<Result<Upgraded>> takeOver(http::response_header<> header);
  bool responded() const { return responded_; }

 private:
  using Parser = http::request_parser<http::buffer_body>;

  asio::awaitable<bool> waitForRequest(bool first);
  asio::awaitable<bool> readHeader(Clock::time_point start);
  Deadline headerDeadline(Clock::time_point start) const;
  asio::awaitable<void> refuse(http::status status, std::string_view text);
  void prepareRequest();
  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> out);
  asio::awaitable<Result<std::string>> readBody(std::size_t limit);
  static asio::awaitable<Result<std::size_t>> readSomeOf(std::weak_ptr<Connection> c,
                                                         std::span<std::byte> out);
  static asio::awaitable<Result<std::string>> readBodyOf(std::weak_ptr<Connection> c,
                                                         std::size_t limit);
  asio::awaitable<Error> sendContinue();
  bool keepAlive() const;
  void startWrite();
  Error writeError(const boost::system::error_code& ec);
  void forget();

  std::shared_ptr<detail::ServerState> st_;
  std::shared_ptr<Conn> conn_;
  ConnStream stream_;
  // Child of the server's base context; cancelled by forceClose() and when the connection's
  // coroutine ends.
  Context ctx_;
  Clock::time_point accepted_;
  Clock::time_point idleSince_;
  // Bytes received but not yet parsed. They carry over from one request to the next, and
  // takeOver() hands them to the new owner.
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  Request req_;
  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
  bool idle_ = true;
  bool responded_ = false;
  bool takenOver_ = false;
  // A streamed answer that carries no body (HEAD, 1xx, 204, 304): its header is all there is.
  bool bodyless_ = false;
  bool bodylessDone_ = false;
  // Once set it stays set: prepareRequest() resets the per-request flags but not this one, because
  // the byte stream can no longer be relied on for another request.
  bool mustClose_ = false;
  bool continueSent_ = false;
  bool forgotten_ = false;
  std::uint64_t id_ = 0;

  friend struct detail::ServerState;
  friend class Server;
};

void detail::ServerState::closeAll() {
  // Iterates over a copy, so an entry erased from the map during closing cannot invalidate the
  // loop.
  auto conns = open;
  for (auto& [id, weak] : conns) {
    if (auto c = weak.lock()) c->forceClose();
  }
}

void detail::ServerState::closeIdle() {
  auto conns = open;
  // Connections inside a request are skipped. During a shutdown they end by themselves after their
  // answer, because keepAlive() is then false.
  for (auto& [id, weak] : conns) {
    if (auto c = weak.lock(); c && c->idle()) c->forceClose();
  }
}

// At the limit, the connection that has waited longest for a request goes, so that clients that
// send nothing cannot keep out one that does. False when every connection is inside a request.
bool detail::ServerState::makeRoom() {
  // With a limit of 2 and connections idle since second 5 and second 9, a third accept closes the
  // one from second 5.
  if (limits.maxConnections == 0 || open.size() < limits.maxConnections) return true;
  std::shared_ptr<Connection> longest;
  for (auto& [id, weak] : open) {
    auto c = weak.lock();
    if (c && c->idle() && (!longest || c->idleSince() < longest->idleSince())) longest = c;
  }
  if (!longest) return false;
  // Forgotten at once, not when its coroutine has unwound, so the next accept sees the room.
  longest->forget();
  longest->forceClose();
  return true;
}

void Connection::forget() {
  // Reached from makeRoom(), takeOver() and the end of the coroutine, so a second call must do
  // nothing.
  if (forgotten_) return;
  forgotten_ = true;
  st_->open.erase(id_);
}

Deadline Connection::headerDeadline(Clock::time_point start) const {
  return earlier(after(start, st_->limits.readHeader), after(start, st_->limits.readRequest));
}

asio::awaitable<bool> Connection::waitForRequest(bool first) {
  idle_ = true;
  idleSince_ = Clock::now();
  if (st_->shuttingDown || st_->closed) co_return false;
  // A client may send its next request without waiting for the answer. Those bytes are already
  // here, and waiting on the socket for more could stall.
  if (buf_.size() > 0) co_return true;
  // Before its first byte a connection is already under the header limit, which runs from the
  // accept; the idle limit is for the pause between two requests.
  conn_->SetReadDeadline(
      first ? earlier(headerDeadline(accepted_), after(accepted_, st_->limits.idle))
            : after(idleSince_, st_->limits.idle));
  // The first bytes go into buf_, where readHeader() parses them, so nothing read while waiting is
  // lost.
  auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(512), kUseTuple);
  if (ec) co_return false;
  buf_.commit(n);
  co_return true;
}

// Sends a plain-text error and announces the close. The write's outcome is ignored because the
// callers end the connection either way.
asio::awaitable<void> Connection::refuse(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  conn_->SetWriteDeadline(after(Clock::now(), st_->limits.writeResponse));
  co_await http::async_write(stream_, res, kUseTuple);
}

asio::awaitable<bool> Connection::readHeader(Clock::time_point start) {
  // A Beast parser handles one message only, so each request gets a new one.
  parser_.emplace();
  auto max = st_->limits.maxHeaderBytes;
  // Beast takes the limit as 32 bits. Zero (no limit) and larger values become 4294967295, while
  // 8192 passes through unchanged.
  parser_->header_limit(max == 0 || max > std::numeric_limits<std::uint32_t>::max()
                            ? std::numeric_limits<std::uint32_t>::max()
                            : static_cast<std::uint32_t>(max));
  // Beast's own body limit is switched off; readBody() applies the limit that the handler passes.
  parser_->body_limit(boost::none);
  conn_->SetReadDeadline(headerDeadline(start));
  auto [ec, n] = co_await http::async_read_header(stream_, buf_, *parser_, kUseTuple);
  if (!ec) co_return true;
  if (ec == http::error::header_limit) {
    co_await refuse(http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
  } else if (!quietEnd(ec)) {
    co_await refuse(http::status::bad_request, "400 Bad Request");
  }
  co_return false;
}

void Connection::prepareRequest() {
  auto& msg = parser_->get();
  req_ = Request{};
  req_.header = msg.base();
  req_.remoteAddress = conn_->RemoteAddr().text;
  // After the header the parser is done only when no body follows, so Content-Length: 0 counts as
  // no body.
  req_.hasBody = !parser_->is_done();
  req_.chunked = parser_->chunked();
  if (auto n = parser_->content_length()) req_.contentLength = *n;
  // The request is kept inside the connection, so its readers hold the connection weakly;
  // a strong reference here would keep every connection alive for ever.
  auto self = weak_from_this();
  req_.readBody = [self](std::size_t limit) { return readBodyOf(self, limit); };
  req_.readSome = [self](std::span<std::byte> out) { return readSomeOf(self, out); };
  responded_ = false;
  continueSent_ = false;
  bodyless_ = false;
  bodylessDone_ = false;
  // A serializer left from the previous answer would let writeBody() accept data before this
  // request's header was written.
  res_.reset();
  sr_.reset();
}

// Sends the interim 100 answer that a client with "Expect: 100-continue" waits for before it sends
// its body. readSome() calls it before the first body read, so a handler that rejects a request
// unread does not invite the body. Once the real answer has begun it must not be sent, as it would
// land inside or after that answer.
asio::awaitable<Error> Connection::sendContinue() {
  continueSent_ = true;
  auto expect = req_.field("Expect");
  if (!beast::iequals(expect, "100-continue") || responded_) co_return Error{};
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto r = co_await conn_->Write(std::as_bytes(std::span(kContinue.data(), kContinue.size())));
  co_return r.err;
}

asio::awaitable<Result<std::size_t>> Connection::readSome(std::span<std::byte> out) {
  if (!parser_ || takenOver_) co_return Error(kConnClosedText);
  // Zero bytes without an error is the end-of-body signal; an empty buffer gives the same result
  // without reading.
  if (parser_->is_done() || out.empty()) co_return std::size_t{0};
  if (!continueSent_) {
    if (auto e = co_await sendContinue()) co_return e;
  }
  // One pass may consume only chunk framing and yield no data. Returning 0 then would look like
  // the end of the body, so it reads again.
  for (;;) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read_some(stream_, buf_, *parser_, kUseTuple);
    // Beast lowers body.size to the space still free: with a 16384-byte buffer and 16000 left, 384
    // bytes arrived.
    std::size_t got = out.size() - parser_->get().body().size;
    parser_->get().body().data = nullptr;
    // need_buffer only says that the caller's buffer is full.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      mustClose_ = true;
      auto last = stream_.lastError();
      co_return Result<std::size_t>(got, last ? last : Error(ec.message()));
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

asio::awaitable<Result<std::size_t>> Connection::readSomeOf(std::weak_ptr<Connection> c,
                                                            std::span<std::byte> out) {
  // The strong pointer lives in this coroutine's frame and keeps the connection alive until the
  // read is over.
  auto self = c.lock();
  if (!self) co_return Error(kConnClosedText);
  co_return co_await self->readSome(out);
}

asio::awaitable<Result<std::string>> Connection::readBodyOf(std::weak_ptr<Connection> c,
                                                            std::size_t limit) {
  auto self = c.lock();
  if (!self) co_return Error(kConnClosedText);
  co_return co_await self->readBody(limit);
}

asio::awaitable<Result<std::string>> Connection::readBody(std::size_t limit) {
  std::string body;
  std::vector<std::byte> chunk(kReadChunk);
  for (;;) {
    auto r = co_await readSome(chunk);
    if (r.err) co_return r.err;
    if (r.value == 0) co_return body;
    // Checked before appending: with a limit of 20000, a first piece of 16384 fits and a second of
    // 4000 makes 20384 and fails. A body of exactly 20000 passes. The rest stays unread, so the
    // connection cannot be reused.
    if (body.size() + r.value > limit) {
      mustClose_ = true;
      co_return Error(kBodyTooLargeText);
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), r.value);
  }
}

// Asked when an answer's header is built and again after the handler. The parser must be done,
// because unread body bytes would otherwise be parsed as the next request.
bool Connection::keepAlive() const {
  return parser_ && parser_->get().keep_alive() && !mustClose_ && !st_->shuttingDown &&
         !st_->closed && parser_->is_done();
}

void Connection::startWrite() {
  // Set before any byte goes out, so a failed write also counts as the answer and a second one is
  // refused. The deadline covers the whole response; later writeBody() calls do not extend it.
  responded_ = true;
  conn_->SetWriteDeadline(after(Clock::now(), st_->limits.writeResponse));
}

// Part of the answer may already be out, so the connection must close. The Conn's own error text
// is preferred to the mapped code's.
Error Connection::writeError(const boost::system::error_code& ec) {
  mustClose_ = true;
  auto last = stream_.lastError();
  return last ? last : Error(ec.message());
}

asio::awaitable<Error> Connection::respond(http::response<http::string_body> res) {
  if (responded_) co_return Error("http: response already written");
  startWrite();
  res.version(req_.header.version());
  // The version is set first because the Connection field depends on it: HTTP/1.1 states "close",
  // HTTP/1.0 states "keep-alive".
  res.keep_alive(keepAlive());
  res.prepare_payload();
  // Remembers what the client was told, so that reading the rest of the body later cannot keep
  // open a connection announced as closing.
  mustClose_ = mustClose_ || !res.keep_alive();
  http::response_serializer<http::string_body> sr(res);
  boost::system::error_code ec;
  // HEAD gets the header alone, with the Content-Length of the body it leaves out.
  if (req_.method() == http::verb::head) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, sr, kUseTuple);
  }
  if (ec) co_return writeError(ec);
  co_return Error{};
}

asio::awaitable<Error> Connection::writeHeader(http::response_header<> header) {
  if (responded_) co_return Error("http: response already written");
  startWrite();
  res_.emplace(std::move(header));
  res_->version(req_.header.version());
  bool framed = res_->chunked() || res_->has_content_length();
  auto code = res_->result_int();
  bool bodyless = code == 204 || code == 304 || (code >= 100 && code < 200) ||
                  req_.method() == http::verb::head;
  // Without Content-Length or chunking only the close marks the end of the body. This has to be
  // set before keepAlive() is asked, so that the header announces it.
  if (!framed && !bodyless) mustClose_ = true;
  bodyless_ = bodyless;
  res_->keep_alive(keepAlive());
  mustClose_ = mustClose_ || !res_->keep_alive();
  res_->body().data = nullptr;
  // No data yet but more to come: the serializer then pauses after the header instead of ending
  // the message.
  res_->body().more = true;
  // The serializer refers to *res_, which therefore has to stay in place until the answer is
  // complete.
  sr_.emplace(*res_);
  auto [ec, n] = co_await http::async_write_header(stream_, *sr_, kUseTuple);
  if (ec) co_return writeError(ec);
  co_return Error{};
}

asio::awaitable<Error> Connection::writeBody(std::span<const std::byte> data) {
  if (!sr_) co_return Error("http: body written before header");
  if (data.empty() || bodyless_) co_return Error{};
  // Beast's body type wants a mutable pointer, but the serializer only reads from it.
  res_->body().data = const_cast<std::byte*>(data.data());
  res_->body().size = data.size();
  res_->body().more = true;
  auto [ec, n] = co_await http::async_write(stream_, *sr_, kUseTuple);
  // Here need_buffer means that the piece is written and the serializer waits for the next one.
  if (ec == http::error::need_buffer) ec = {};
  if (ec) co_return writeError(ec);
  co_return Error{};
}

asio::awaitable<Error> Connection::finish() {
  if (!sr_) co_return Error("http: body written before header");
  // Not even a last chunk may follow a bodyless header, or the next answer would start with it.
  if (bodyless_) {
    // The serializer stays unfinished after a bodyless header, so this flag tells serve() that the
    // answer is complete.
    bodylessDone_ = true;
    co_return Error{};
  }
  res_->body().data = nullptr;
  res_->body().size = 0;
  // Lets the serializer finish; a chunked body gets its last chunk here.
  res_->body().more = false;
  auto [ec, n] = co_await http::async_write(stream_, *sr_, kUseTuple);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) co_return writeError(ec);
  co_return Error{};
}

asio::awaitable<Result<Upgraded>> Connection::takeOver(http::response_header<> header) {
  if (responded_) co_return Error("http: response already written");
  startWrite();
  http::response<http::empty_body> res(std::move(header));
  res.version(11);
  auto [ec, n] = co_await http::async_write(stream_, res, kUseTuple);
  if (ec) co_return writeError(ec);
  // Set only after the header went out. If that write fails, the server still owns the connection
  // and closes it.
  takenOver_ = true;
  forget();
  // The limits were for HTTP requests and would cut off the new owner's traffic.
  conn_->SetDeadline(std::nullopt);
  Upgraded up;
  up.conn = conn_;
  // A client may send its first bytes of the new protocol right behind the request; they are in
  // buf_ and no longer in the socket.
  up.buffered = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  co_return up;
}

asio::awaitable<void> Connection::serve() {
  auto start = accepted_;
  for (bool first = true;; first = false) {
    if (!co_await waitForRequest(first)) break;
    // The first request counts from the accept, a later one from its first byte, so the idle pause
    // before it is not charged.
    if (!first) start = Clock::now();
    idle_ = false;
    if (!co_await readHeader(start)) break;
    // Replaces the header deadline with the one for the whole request, from the same start: with
    // 30 s allowed and the header complete after 4 s, 26 s remain for the body.
    conn_->SetReadDeadline(after(start, st_->limits.readRequest));
    prepareRequest();
    Exchange ex(*this);
    co_await st_->handler(ex, ctx_);
    // The caller owns the socket now, so nothing more may be read or written here.
    if (takenOver_) co_return;
    // A streamed answer left unfinished cannot be followed by another on this connection.
    if (sr_ && !sr_->is_done() && !bodylessDone_) break;
    // The handler returned without answering. A handler that throws does not get here; its
    // connection closes without a 500.
    if (!responded_) {
      mustClose_ = true;
      co_await refuse(http::status::internal_server_error, "500 Internal Server Error");
    }
    // Otherwise this answer's deadline would still stand when sendContinue() writes for the next
    // request.
    conn_->SetWriteDeadline(std::nullopt);
    if (mustClose_ || !keepAlive()) break;
  }
}

// Exchange forwards to the connection it belongs to.
const Request& Exchange::request() const {
  // The Exchange lives in serve()'s frame and the next request overwrites this one, so neither may
  // be used after the handler returns.
  return c_.request();
}
asio::awaitable<Error> Exchange::respond(http::response<http::string_body> res) {
  return c_.respond(std::move(res));
}
asio::awaitable<Error> Exchange::writeHeader(http::response_header<> header) {
  return c_.writeHeader(std::move(header));
}
asio::awaitable<Error> Exchange::writeBody(std::span<const std::byte> data) {
  return c_.writeBody(data);
}
asio::awaitable<Error> Exchange::finish() {
  return c_.finish();
}
asio::awaitable<Result<Upgraded>> Exchange::takeOver(http::response_header<> header) {
  return c_.takeOver(std::move(header));
}
bool Exchange::responded() const {
  return c_.responded();
}

namespace {

// Turns a whole-response handler into the Exchange form. The result of respond() can be dropped
// because a failed write has already marked the connection for closing.
ExchangeHandler wrap(Handler h) {
  return [h = std::move(h)](Exchange& ex, const Context& ctx) -> asio::awaitable<void> {
    auto res = co_await h(ex.request(), ctx);
    co_await ex.respond(std::move(res));
  };
}

// Told to a connection beyond the limit without waiting for it: one non-blocking send, which a
// fresh socket's empty buffer takes whole.
void refuseOverloaded(asio::ip::tcp::socket& sock) {
  static const std::string answer = [] {
    // The body is the 23-character status text plus a newline, so Content-Length is 24.
    const std::string body = std::string(kOverloadedText) + "\n";
    return "HTTP/1.1 " + std::string(kOverloadedText) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  boost::system::error_code ec;
  // A blocking send to a slow client would hold up the whole event loop.
  sock.non_blocking(true, ec);
  if (!ec) sock.write_some(asio::buffer(answer), ec);
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Serves one connection; whatever happens inside ends only this connection.
asio::awaitable<void> runConnection(std::shared_ptr<Connection> c) {
  try {
    co_await c->serve();
  } catch (...) {
  }
}

}  // namespace

Server::Server(Context base, Limits limits, Handler handler)
    : Server(std::move(base), limits, wrap(std::move(handler))) {}

Server::Server(Context base, Limits limits, ExchangeHandler handler)
    : s_(std::make_shared<detail::ServerState>(std::move(base), limits, std::move(handler))) {}

// Coroutines may still be unwinding after this; they hold the shared state themselves.
Server::~Server() {
  Close();
}

asio::awaitable<Error> Server::Serve(asio::ip::tcp::acceptor listener) {
  // The loop gets the state and not the Server, so it can finish after the Server is gone.
  return serveLoop(s_, std::move(listener));
}

asio::awaitable<Error> Server::serveLoop(std::shared_ptr<detail::ServerState> st,
                                         asio::ip::tcp::acceptor listener) {
  // The listener slot is not emptied after a run, so a server can serve only once; a listener
  // passed later is closed here.
  if (st->closed || st->shuttingDown || st->listener) {
    boost::system::error_code ignored;
    listener.close(ignored);
    co_return Error(ServerClosed{});
  }
  st->listener.emplace(std::move(listener));
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await st->listener->async_accept(kUseTuple);
    // Checked before ec, because closing the listener also ends the accept with an error, which
    // must be reported as ServerClosed.
    if (st->closed || st->shuttingDown) co_return Error(ServerClosed{});
    if (ec && temporaryAcceptError(ec)) {
      asio::steady_timer pause(st->base.executor(), backoff);
      co_await pause.async_wait(kUseTuple);
      // Pauses grow 5, 10, 20 and so on up to 640 ms, then stay at 1 s; a successful accept resets
      // them.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    if (ec) co_return Error(ec.message());
    backoff = std::chrono::milliseconds(5);
    if (!st->makeRoom()) {
      refuseOverloaded(sock);
      continue;
    }
    boost::system::error_code ignored;
    // Sends small writes at once instead of holding them back to merge; a failure to set this is
    // harmless to the exchange.
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(st, std::move(sock));
    // The id and the map entry must exist before the coroutine starts, since forget() erases by
    // id.
    c->id_ = st->nextId++;
    st->open.emplace(c->id_, c);
    // Runs however the coroutine ended. The captured pointer keeps the connection alive until it
    // is out of the map, its context is cancelled and, unless taken over, its socket is closed.
    asio::co_spawn(st->base.executor(), runConnection(c), [c](std::exception_ptr) {
      c->forget();
      c->ctx_.cancel();
      if (!c->takenOver_) c->conn_->Close();
    });
  }
}

Error Server::Close() {
  // Set first, so that the accept loop and the connections see the reason when their pending
  // operations fail.
  s_->closed = true;
  auto err = s_->closeListener();
  s_->closeAll();
  return err;
}

asio::awaitable<Error> Server::Shutdown(const Context& ctx) {
  auto st = s_;
  st->shuttingDown = true;
  auto err = st->closeListener();
  // Repeats every 10 ms until the map is empty. Closed connections leave it only when their
  // coroutines have ended, and active ones end after the current answer.
  for (;;) {
    st->closeIdle();
    if (st->open.empty()) co_return err;
    if (ctx.done()) {
      Close();
      co_return ctx.err();
    }
    asio::steady_timer poll(st->base.executor(), std::chrono::milliseconds(10));
    CancelOn cancel(ctx);
    // The end of ctx cuts the pause short; the result is ignored because the loop checks ctx
    // again.
    co_await poll.async_wait(cancel.bind(kUseTuple));
  }
}

std::size_t Server::openConnections() const {
  return s_->open.size();
}

}  // namespace quorvia::httpd
