#include "internal/base/coalescing_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "tests/support/relay_double.hpp"

using namespace std::chrono_literals;

namespace quorvia {
namespace {

using tcp = asio::ip::tcp;
namespace websocket = boost::beast::websocket;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bytes whose position can be told from their value, so that loss, duplication and reordering
// all show.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

// A connected pair on loopback: the socket under test and a plain peer.
class CoalescingSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  // Runs the loop until body is done, within a bounded time.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(10s);
    ASSERT_TRUE(done) << "the test body did not finish";
  }

  asio::awaitable<std::string> peerRead(std::size_t n) {
    std::string got(n, '\0');
    auto [ec, k] = co_await asio::async_read(peer, asio::buffer(got), tuple);
    EXPECT_FALSE(ec) << ec.message();
    got.resize(k);
    co_return got;
  }

  asio::io_context io;
  CoalescingSocket sock{io.get_executor()};
  tcp::socket peer{io};
};

TEST_F(CoalescingSocketTest, WritesOfOneTurnLeaveInOneSendInOrder) {
  run([&]() -> asio::awaitable<void> {
    const auto data = pattern(50 * 100);
    for (std::size_t i = 0; i < 50; ++i) {
      EXPECT_TRUE(sock.writableNow());
      boost::system::error_code ec;
      EXPECT_EQ(sock.write_some(asio::buffer(data.data() + i * 100, 100), ec), 100u);
      EXPECT_FALSE(ec);
    }
    EXPECT_EQ(sock.sends(), 0u) << "nothing is sent before the loop turns";
    auto [ec] = co_await sock.async_drain(tuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(sock.sends(), 1u);
    EXPECT_EQ(co_await peerRead(data.size()), data);
  });
}

TEST_F(CoalescingSocketTest, AsyncWritesArriveWholeAndInOrder) {
  run([&]() -> asio::awaitable<void> {
    const auto data = pattern(1000 * 1000);
    std::string got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await peerRead(data.size()); },
        asio::detached);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data() + at, 1000), tuple);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
    }
    auto [ec] = co_await sock.async_drain(tuple);
    EXPECT_FALSE(ec);
    co_await testing::eventually([&] { return got.size() >= data.size(); }, 2500ms);
    EXPECT_EQ(got, data);
  });
}

TEST_F(CoalescingSocketTest, WritesWaitWhileThePeerDoesNotReadAndResumeWhenItDoes) {
  run([&]() -> asio::awaitable<void> {
    const std::size_t piece = 16 * 1024;
    const auto data = pattern(16 * 1024 * 1024);
    std::size_t written = 0;
    bool writerDone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (written < data.size()) {
            auto [ec, n] =
                co_await asio::async_write(sock, asio::buffer(data.data() + written, piece), tuple);
            if (ec) break;
            written += n;
          }
          writerDone = true;
        },
        asio::detached);
    // The kernel's buffers and the queue fill up; then the writer waits.
    std::size_t before = 0;
    for (int i = 0; i < 100; ++i) {
      co_await testing::sleepFor(10ms);
      if (i > 10 && written == before) break;
      before = written;
    }
    EXPECT_FALSE(writerDone);
    EXPECT_LT(written, data.size());
    EXPECT_FALSE(sock.writableNow());

    EXPECT_EQ(co_await peerRead(data.size()), data);
    EXPECT_TRUE(writerDone);
  });
}

// A writer's own vector is taken whole when nothing is queued and copied behind what is; while
// writes wait for room it stays the writer's until its handler runs. In each case its bytes keep
// their place among copied writes.
TEST_F(CoalescingSocketTest, TakenVectorsKeepTheirPlaceAmongCopiedWrites) {
  run([&]() -> asio::awaitable<void> {
    // Small kernel buffers, so that the queue fills after a few hundred kilobytes.
    sock.next_layer().set_option(tcp::socket::send_buffer_size(16 * 1024));
    peer.set_option(tcp::socket::receive_buffer_size(16 * 1024));
    const auto data = pattern(8 * 1024 * 1024 + 3000);
    std::size_t at = 0;
    auto next = [&](std::size_t n) {
      std::vector<char> v(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      return v;
    };
    std::string got;
    bool readerStarted = false;

    // Into an empty queue: the storage moves, the caller gets an empty vector back.
    auto first = next(1000);
    auto [ec1, n1] = co_await sock.async_write_taking(first, tuple);
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 1000u);
    EXPECT_TRUE(first.empty());
    // Behind a copied write of the same turn: copied too, and left as it was.
    boost::system::error_code ec;
    sock.write_some(asio::buffer(data.data() + at, 1000), ec);
    at += 1000;
    auto second = next(1000);
    const auto secondCopy = second;
    auto [ec2, n2] = co_await sock.async_write_taking(second, tuple);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 1000u);
    EXPECT_EQ(second, secondCopy);

    // The peer does not read: writes pile up until they have to wait.
    std::size_t handled = 0;
    while (at + 1024 * 1024 <= data.size() && sock.writableNow()) {
      auto v = next(256 * 1024);
      auto [ec3, n3] = co_await sock.async_write_taking(v, tuple);
      EXPECT_FALSE(ec3);
    }
    EXPECT_FALSE(sock.writableNow()) << "the queue never filled";
    auto waiting = next(1000);
    const auto waitingCopy = waiting;
    sock.async_write_taking(waiting, [&](boost::system::error_code e, std::size_t n) {
      EXPECT_FALSE(e);
      EXPECT_EQ(n, 1000u);
      EXPECT_EQ(waiting, waitingCopy) << "changed before its handler ran";
      ++handled;
    });
    EXPECT_EQ(handled, 0u);
    std::vector<char> tail(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    at = data.size();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          readerStarted = true;
          got = co_await peerRead(data.size());
        },
        asio::detached);
    auto [ec4, n4] = co_await sock.async_write_taking(tail, tuple);
    EXPECT_FALSE(ec4);
    EXPECT_EQ(handled, 1u) << "the later write finished before the waiting one";
    auto [dec] = co_await sock.async_drain(tuple);
    EXPECT_FALSE(dec);
    co_await testing::eventually([&] { return got.size() >= data.size(); }, 5000ms);
    EXPECT_TRUE(readerStarted);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, doubled or out of order";
  });
}

// Reads of a whole read-ahead go straight to the kernel once nothing is buffered; mixed with
// small reads, no byte may be lost, doubled or reordered between the two ways.
struct ReadSizes {
  const char* name;
  std::vector<std::size_t> sizes;  // read sizes, used in turn
  int maxNetworkWaits;
};

class CoalescingSocketReads : public CoalescingSocketTest,
                              public ::testing::WithParamInterface<ReadSizes> {};

TEST_P(CoalescingSocketReads, TakeEveryByteInOrder) {
  run([&]() -> asio::awaitable<void> {
    const auto data = pattern(300 * 1000);
    auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(data), tuple);
    EXPECT_FALSE(wec);
    peer.shutdown(tcp::socket::shutdown_send);

    int networkWaits = 0;
    sock.onReadWait([&] { ++networkWaits; });
    std::string got;
    std::vector<char> buf(CoalescingSocket::kReadAhead + 1);
    const auto& sizes = GetParam().sizes;
    for (std::size_t i = 0; i < 100000; ++i) {
      const std::size_t want = sizes[i % sizes.size()];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), want), tuple);
      got.append(buf.data(), n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(got, data);
    EXPECT_LE(networkWaits, GetParam().maxNetworkWaits);
  });
}

constexpr std::size_t kWhole = CoalescingSocket::kReadAhead;
INSTANTIATE_TEST_SUITE_P(
    Sizes, CoalescingSocketReads,
    ::testing::Values(
        // 300 kB in 100-byte reads: a few reads of the socket, not three thousand.
        ReadSizes{"small", {100}, 20}, ReadSizes{"wholeReadAhead", {kWhole}, 1000},
        ReadSizes{"smallAndWholeInTurn", {100, kWhole, 7, kWhole + 1}, 1000}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CoalescingSocketTest, AClosedSocketFailsReadsWritesAndWaitingWritersDespiteBufferedBytes) {
  run([&]() -> asio::awaitable<void> {
    auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(pattern(5000)), tuple);
    EXPECT_FALSE(wec);
    char buf[10];
    auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    EXPECT_FALSE(rec);
    EXPECT_EQ(rn, 10u) << "the rest stays buffered";

    // A writer that waits for room, then the socket closes under it.
    const auto big = pattern(8 * 1024 * 1024);
    boost::system::error_code writerError;
    bool writerDone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(sock, asio::buffer(big), tuple);
          writerError = ec;
          writerDone = true;
        },
        asio::detached);
    co_await testing::eventually([&] { return !sock.writableNow(); }, 500ms);
    EXPECT_FALSE(sock.writableNow());
    sock.next_layer().close();
    co_await testing::eventually([&] { return writerDone; }, 500ms);
    EXPECT_TRUE(writerDone);
    EXPECT_TRUE(writerError);

    auto [rec2, rn2] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    EXPECT_TRUE(rec2) << "buffered bytes are not read after close";
    EXPECT_EQ(rn2, 0u);
    auto [wec2, wn2] = co_await sock.async_write_some(asio::buffer(buf), tuple);
    EXPECT_TRUE(wec2);
    auto [dec] = co_await sock.async_drain(tuple);
    EXPECT_TRUE(dec);
  });
}

// The closing handshake of a WebSocket on top: the close frame, still queued when the
// WebSocket tears the connection down, reaches the peer before the TCP shutdown does.
TEST_F(CoalescingSocketTest, WebSocketCloseFrameLeavesBeforeTheTeardown) {
  websocket::stream<CoalescingSocket> client(std::move(sock));
  websocket::stream<tcp::socket> server(std::move(peer));
  run([&]() -> asio::awaitable<void> {
    boost::system::error_code serverEnd;
    std::string received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [aec] = co_await server.async_accept(tuple);
          EXPECT_FALSE(aec);
          boost::beast::flat_buffer b;
          for (int i = 0; i < 10; ++i) {
            auto [ec, n] = co_await server.async_read(b, tuple);
            if (ec) {
              serverEnd = ec;
              break;
            }
            received += boost::beast::buffers_to_string(b.data());
            b.consume(b.size());
          }
        },
        asio::detached);
    auto [hec] = co_await client.async_handshake("127.0.0.1", "/", tuple);
    EXPECT_FALSE(hec) << hec.message();
    auto [wec, wn] = co_await client.async_write(asio::buffer(std::string("hello")), tuple);
    EXPECT_FALSE(wec);
    auto [cec] = co_await client.async_close(websocket::close_code::normal, tuple);
    EXPECT_FALSE(cec) << cec.message();
    co_await testing::eventually([&] { return bool(serverEnd); }, 1000ms);
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(serverEnd, websocket::error::closed) << serverEnd.message();
  });
}

}  // namespace
}  // namespace quorvia
