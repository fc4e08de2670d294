/*
 * Drives TcpConn and UdpConn over real loopback sockets and pins how they report data, deadlines,
 * closing and end of stream. Each test is one coroutine run by lantest::runTask; the TCP tests get
 * two connected ends from tcpPair. Where a pending read must be interrupted, a second coroutine on
 * the same io_context sleeps briefly and then acts on the connection while the first is suspended
 * in Read. Errors come back as values in the result, so the tests inspect r.err instead of
 * catching exceptions.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "internal/base/socket_conn.hpp"
#include "tests/lan/lan_helpers.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using lantest::bytes;
using lantest::octets;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct TcpPair {
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

// Port 0 lets the system pick a free port, which local_endpoint then reveals to the client.
// Connecting before accepting works in one coroutine because the listening socket completes the
// handshake by itself. The acceptor closes on return, but the accepted socket is independent of
// it.
asio::awaitable<TcpPair> tcpPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return TcpPair{std::make_unique<TcpConn>(std::move(c)),
                    std::make_unique<TcpConn>(std::move(s))};
}

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple delivers the wait's error code as a value, so a cancelled timer would not throw out
  // of the coroutine.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(TcpConn, CarriesBytesAndNamesBothEnds) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = co_await tcpPair(io);
    auto w = co_await p.client->Write(bytes("hello"));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.value, 5u);
    std::vector<std::byte> buf(16);
    auto r = co_await p.server->Read(buf);
    EXPECT_TRUE(r.ok());
    // Only the first r.value bytes were filled; the rest of the 16-byte buffer is still zero and
    // would spoil the comparison.
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + long(r.value)), bytes("hello"));
    EXPECT_EQ(p.client->LocalAddr().network, "tcp");
    // The client's port is chosen by the system, so the two ends are checked against each other
    // instead of against fixed text.
    EXPECT_EQ(p.client->RemoteAddr().text, p.server->LocalAddr().text);
    EXPECT_EQ(p.server->RemoteAddr().text, p.client->LocalAddr().text);
    // rfind with position 0 can match only at the start, so a result of 0 means the text has this
    // prefix.
    EXPECT_EQ(p.client->LocalAddr().text.rfind("127.0.0.1:", 0), 0u) << p.client->LocalAddr().text;
  });
}

TEST(TcpConn, ReadDeadlineFailsThePendingAndLaterReadsUntilItIsMoved) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = co_await tcpPair(io);
    std::vector<std::byte> buf(16);
    EXPECT_TRUE(p.server->SetReadDeadline(Clock::now() + 100ms).ok());
    auto start = Clock::now();
    auto r = co_await p.server->Read(buf);
    EXPECT_TRUE(r.err.timedOut()) << r.err.message();
    // The lower bound leaves 10 ms of slack below the 100 ms deadline; the upper one is wide so
    // that a slow machine does not fail the test.
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_LT(Clock::now() - start, 5s);
    // A passed deadline fails later reads at once, even with data waiting.
    co_await p.client->Write(bytes("x"));
    r = co_await p.server->Read(buf);
    EXPECT_TRUE(r.err.timedOut()) << r.err.message();
    // Removing it lets reads through again; the waiting byte is still there.
    p.server->SetReadDeadline(std::nullopt);
    r = co_await p.server->Read(buf);
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, 1u);
  });
}

TEST(TcpConn, DeadlineSetWhileAReadWaitsAppliesToIt) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = co_await tcpPair(io);
    // The helper coroutine gets a plain pointer, while p stays in this coroutine's frame. The
    // helper's last use of the pointer is the call that ends the read, so p outlives it.
    auto* server = p.server.get();
    asio::co_spawn(
        io,
        [server]() -> asio::awaitable<void> {
          // The pause gives the Read below time to be waiting, which is the case under test.
          co_await sleep(50ms);
          server->SetDeadline(Clock::now() - 1s);  // already passed: ends the read now
        },
        asio::detached);
    std::vector<std::byte> buf(16);
    auto r = co_await server->Read(buf);
    EXPECT_TRUE(r.err.timedOut()) << r.err.message();
    // The write direction has the same deadline.
    auto w = co_await server->Write(bytes("y"));
    EXPECT_TRUE(w.err.timedOut()) << w.err.message();
  });
}

TEST(TcpConn, CloseWakesAPendingReadAndMayBeRepeated) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = co_await tcpPair(io);
    auto* server = p.server.get();
    asio::co_spawn(
        io,
        [server]() -> asio::awaitable<void> {
          // As in the deadline test, the read must already be suspended when Close is called.
          co_await sleep(50ms);
          EXPECT_TRUE(server->Close().ok());
        },
        asio::detached);
    std::vector<std::byte> buf(16);
    auto r = co_await server->Read(buf);
    EXPECT_EQ(r.err.message(), kConnClosedText);
    EXPECT_TRUE(server->Close().ok());
    r = co_await server->Read(buf);
    EXPECT_EQ(r.err.message(), kConnClosedText);
    // The peer sees the end of the stream.
    r = co_await p.client->Read(buf);
    EXPECT_TRUE(r.err.eof()) << r.err.message();
  });
}

TEST(TcpConn, CloseWriteEndsOnlyTheSendingDirection) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto p = co_await tcpPair(io);
    auto* half = asHalfCloser(*p.client);
    EXPECT_NE(half, nullptr);
    // ASSERT_NE would expand to a plain return, which a coroutine may not contain, so the null
    // case leaves by hand.
    if (half == nullptr) co_return;
    EXPECT_TRUE((co_await half->CloseWrite()).ok());
    std::vector<std::byte> buf(16);
    // The server sees end of stream although the client is still open; the four bytes of "back"
    // then show that the other direction still works.
    auto r = co_await p.server->Read(buf);
    EXPECT_TRUE(r.err.eof()) << r.err.message();
    co_await p.server->Write(bytes("back"));
    r = co_await p.client->Read(buf);
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, 4u);
  });
}

TEST(UdpConn, SendsAndReceivesWholeDatagramsWithDeadlines) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto loopback = asio::ip::make_address("127.0.0.1");
    udp::socket peer(io, udp::endpoint(loopback, 0));
    udp::socket s(io, udp::endpoint(loopback, 0));
    // Both sockets are bound first so that each has a port to connect to. Once connected, the peer
    // can send and receive without naming an address.
    s.connect(peer.local_endpoint());
    peer.connect(s.local_endpoint());
    UdpConn conn(std::move(s));
    EXPECT_EQ(conn.LocalAddr().network, "udp");
    EXPECT_EQ(conn.RemoteAddr().text, "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));

    auto w = co_await conn.Write(bytes("abc"));
    EXPECT_EQ(w.value, 3u);
    std::vector<std::byte> buf(64);
    auto n = co_await peer.async_receive(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(n, 3u);

    co_await peer.async_send(asio::buffer(std::string("one")), asio::use_awaitable);
    co_await peer.async_send(asio::buffer(std::string("")), asio::use_awaitable);
    // Both datagrams were sent before this read. Each read takes exactly one, so the empty one
    // must come back as a successful 0 and not as end of stream.
    auto r = co_await conn.Read(buf);
    EXPECT_EQ(r.value, 3u);
    r = co_await conn.Read(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 0u);  // an empty datagram

    // Nothing is queued any more, so only the deadline can end the next read.
    conn.SetReadDeadline(Clock::now() + 50ms);
    r = co_await conn.Read(buf);
    EXPECT_TRUE(r.err.timedOut()) << r.err.message();
    EXPECT_TRUE(conn.Close().ok());
    EXPECT_TRUE(conn.Close().ok());
    w = co_await conn.Write(bytes("abc"));
    EXPECT_EQ(w.err.message(), kConnClosedText);
  });
}

}  // namespace
}  // namespace quorvia
