/*
 * Adapts asio TCP and UDP sockets to connections with coroutine reads and writes, separate read
 * and write deadlines, and errors in the connection's own terms. Each connection shares its socket
 * state with the operations it starts, so a pending one can finish after the connection object is
 * gone. An operation first checks for closure and an expired deadline, then waits with its
 * direction's cancellation slot bound. A slot holds one handler, so at most one read and one write
 * may be pending at a time.
 */
#include "internal/base/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvia {

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  auto a = ep.address();
  auto port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}
template std::string endpointText(const asio::ip::tcp::endpoint&);
template std::string endpointText(const asio::ip::udp::endpoint&);

namespace detail {

// One direction's deadline: a timer that, when it fires, cancels the operation pending in that
// direction. `gen` tells a stale timer completion from the current one.
struct Side {
  explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
  // Empty means no deadline.
  Deadline at;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::uint64_t gen = 0;

  bool expired() const { return at && *at <= Clock::now(); }
};

template <class Socket>
struct SocketState {
  explicit SocketState(Socket s)
      : sock(std::move(s)), read(sock.get_executor()), write(sock.get_executor()) {}
  Socket sock;
  Side read;
  Side write;
  bool closed = false;
};

namespace {

// Replaces a direction's deadline, which also governs an operation already pending there. An empty
// deadline just stops the timer.
template <class State>
void arm(const std::shared_ptr<State>& s, Side& side, Deadline t) {
  side.at = t;
  // Cancelling can't recall a completion already queued with success. Raising the number makes
  // that handler see a mismatch, say 4 against 5, and leave the new deadline's operation alone.
  ++side.gen;
  side.timer.cancel();
  if (!t) return;
  if (*t <= Clock::now()) {
    side.signal.emit(asio::cancellation_type::terminal);
    return;
  }
  side.timer.expires_at(*t);
  // The timer holds only a weak reference, so a distant deadline doesn't keep the socket open. The
  // raw side pointer lies inside that state and is used only after the lock succeeds.
  std::weak_ptr<State> weak = s;
  side.timer.async_wait([weak, gen = side.gen, sp = &side](const boost::system::error_code& ec) {
    if (ec) return;
    auto alive = weak.lock();
    if (!alive || sp->gen != gen) return;
    sp->signal.emit(asio::cancellation_type::terminal);
  });
}

template <class State>
Error opError(const State& s, const Side& side, const boost::system::error_code& ec) {
  // Tested first because closing also aborts pending operations, which could otherwise be reported
  // as timeouts.
  if (s.closed) return Error(kConnClosedText);
  if (ec == asio::error::operation_aborted && side.expired()) return errTimeout;
  if (ec == asio::error::eof) return errEOF;
  return Error(ec.message());
}

// Fails at once when the connection is closed or the direction's deadline has passed.
template <class State>
Error precheck(const State& s, const Side& side) {
  // A deadline's signal reaches only an operation already pending, so one started later must be
  // refused here.
  if (s.closed) return Error(kConnClosedText);
  if (side.expired()) return errTimeout;
  return {};
}

// Repeated calls succeed without effect, which lets the destructors follow an explicit close. The
// flag is set before the socket closes so that aborted operations report closure.
template <class State>
Error closeState(State& s) {
  if (s.closed) return {};
  s.closed = true;
  s.read.timer.cancel();
  s.write.timer.cancel();
  boost::system::error_code ec;
  s.sock.close(ec);
  if (ec) return Error(ec.message());
  return {};
}

// An endpoint that can't be read, such as the remote one of an unconnected socket, gives an empty
// address instead of an error.
template <class Socket>
Addr addrOf(const char* network, const Socket& sock, bool remote) {
  boost::system::error_code ec;
  auto ep = remote ? sock.remote_endpoint(ec) : sock.local_endpoint(ec);
  if (ec) return Addr{network, ""};
  return Addr{network, endpointText(ep)};
}

}  // namespace
}  // namespace detail

using detail::opError;
using detail::precheck;

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : s_(std::make_shared<detail::SocketState<asio::ip::tcp::socket>>(std::move(socket))),
      local_(detail::addrOf("tcp", s_->sock, false)),
      remote_(detail::addrOf("tcp", s_->sock, true)) {}

TcpConn::~TcpConn() {
  Close();
}

asio::ip::tcp::socket& TcpConn::socket() {
  return s_->sock;
}

asio::awaitable<Result<std::size_t>> TcpConn::Read(std::span<std::byte> buf) {
  auto s = s_;  // keeps the socket alive while the read is pending
  if (auto e = precheck(*s, s->read)) co_return e;
  auto [ec, n] = co_await s->sock.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(s->read.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  // Keeps the byte count beside the error.
  if (ec) co_return Result<std::size_t>(n, opError(*s, s->read, ec));
  co_return n;
}

// Completes only when the whole buffer is written or an error occurs. After a timeout the count
// tells how much was already sent.
asio::awaitable<Result<std::size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  auto s = s_;
  if (auto e = precheck(*s, s->write)) co_return e;
  auto [ec, n] = co_await asio::async_write(
      s->sock, asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(s->write.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return Result<std::size_t>(n, opError(*s, s->write, ec));
  co_return n;
}

Error TcpConn::Close() {
  return detail::closeState(*s_);
}

// Ends only the sending direction; reads can continue until the peer finishes.
asio::awaitable<Error> TcpConn::CloseWrite() {
  if (s_->closed) co_return Error(kConnClosedText);
  boost::system::error_code ec;
  s_->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return Error(ec.message());
  co_return Error{};
}

Error TcpConn::SetReadDeadline(Deadline t) {
  detail::arm(s_, s_->read, t);
  return {};
}

Error TcpConn::SetWriteDeadline(Deadline t) {
  detail::arm(s_, s_->write, t);
  return {};
}

UdpConn::UdpConn(asio::ip::udp::socket socket)
    : s_(std::make_shared<detail::SocketState<asio::ip::udp::socket>>(std::move(socket))),
      local_(detail::addrOf("udp", s_->sock, false)),
      remote_(detail::addrOf("udp", s_->sock, true)) {}

UdpConn::~UdpConn() {
  Close();
}

asio::ip::udp::socket& UdpConn::socket() {
  return s_->sock;
}

asio::awaitable<Result<std::size_t>> UdpConn::Read(std::span<std::byte> buf) {
  auto s = s_;
  if (auto e = precheck(*s, s->read)) co_return e;
  auto [ec, n] = co_await s->sock.async_receive(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(s->read.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return opError(*s, s->read, ec);
  co_return n;
}

// Sends the buffer as a single datagram to the connected peer, so there is no partial progress to
// report on failure.
asio::awaitable<Result<std::size_t>> UdpConn::Write(std::span<const std::byte> buf) {
  auto s = s_;
  if (auto e = precheck(*s, s->write)) co_return e;
  auto [ec, n] = co_await s->sock.async_send(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(s->write.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return opError(*s, s->write, ec);
  co_return n;
}

Error UdpConn::Close() {
  return detail::closeState(*s_);
}

Error UdpConn::SetReadDeadline(Deadline t) {
  detail::arm(s_, s_->read, t);
  return {};
}

Error UdpConn::SetWriteDeadline(Deadline t) {
  detail::arm(s_, s_->write, t);
  return {};
}

}  // namespace quorvia
