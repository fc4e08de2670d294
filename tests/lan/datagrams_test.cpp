/*
 * Checks a wrapper that carries UDP datagrams over a byte-stream interface, where a two-byte
 * length, high byte first, precedes each payload. Writes collect bytes and send a datagram
 * whenever a record is complete; reads hand back each datagram with its length in front. The tests
 * drive the framed side as a coroutine and watch the other end through a plain UDP socket on
 * loopback. They cover split and joined records, the size limits, deadlines and closing.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "internal/base/socket_conn.hpp"
#include "tavrel/datagrams.hpp"
#include "tests/lan/lan_helpers.hpp"

namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using lantest::bytes;
using lantest::octets;
using udp = asio::ip::udp;
using Bytes = std::vector<std::byte>;

// A framed UDP socket on loopback and the plain UDP peer it is connected to.
struct Loop {
  // The peer is bound first, so its port is known when the framed socket connects to it.
  // Connecting back lets the peer send without naming an address. Both steps come before the
  // socket moves into UdpConn.
  explicit Loop(asio::io_context& io, DatagramDeadlines deadlines = {})
      : peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.connect(peer.local_endpoint());
    peer.connect(s.local_endpoint());
    framed = FrameDatagrams(std::make_unique<UdpConn>(std::move(s)), deadlines);
  }

  // The datagrams that have reached the peer so far (loopback delivers during the send).
  std::vector<Bytes> received() {
    // Drains the peer without blocking, so a second call returns only what came since the first.
    // The buffer exceeds the largest UDP payload, which rules out truncation, and an empty
    // datagram becomes an empty entry instead of ending the loop.
    std::vector<Bytes> out;
    peer.non_blocking(true);
    for (int i = 0; i < 16; ++i) {
      Bytes buf(70000);
      boost::system::error_code ec;
      auto n = peer.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      buf.resize(n);
      out.push_back(std::move(buf));
    }
    return out;
  }

  void send(const std::string& payload) { peer.send(asio::buffer(payload)); }

  udp::socket peer;
  std::unique_ptr<Conn> framed;
};

// Returns 0 when the file cannot be read.
int sysctl(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

// Puts the length in front of n equal bytes, high byte first: 65507 is 0xffe3 and gives ff e3. The
// length must fit in 16 bits, as higher bits are lost in the cast.
Bytes record(std::size_t n, std::byte fill = std::byte{0x5a}) {
  Bytes out{static_cast<std::byte>(n >> 8), static_cast<std::byte>(n & 0xff)};
  out.insert(out.end(), n, fill);
  return out;
}

TEST(Datagrams, WritesSendOneDatagramPerCompleteRecord) {
  struct Case {
    const char* what;
    std::vector<Bytes> writes;
    std::vector<std::vector<Bytes>> sentAfterEach;
  };
  // sentAfterEach runs parallel to writes, with one list of expected datagrams per write. An empty
  // list means that the write only buffered; a list holding an empty Bytes means that one datagram
  // without payload was sent.
  const std::vector<Case> cases = {
      {"one record", {octets(0, 3, 'a', 'b', 'c')}, {{bytes("abc")}}},
      {"split in the payload", {octets(0, 3, 'a'), octets('b', 'c')}, {{}, {bytes("abc")}}},
      {"split in the length", {octets(0), octets(3, 'a', 'b', 'c')}, {{}, {bytes("abc")}}},
      {"two records in one write",
       {octets(0, 1, 'x', 0, 2, 'y', 'z')},
       {{bytes("x"), bytes("yz")}}},
      {"empty record", {octets(0, 0)}, {{Bytes{}}}},
      {"record and the start of the next",
       {octets(0, 1, 'x', 0, 1), octets('y')},
       {{bytes("x")}, {bytes("y")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lantest::runTask([&](asio::io_context& io) -> asio::awaitable<void> {
      Loop loop(io);
      for (std::size_t i = 0; i < c.writes.size(); ++i) {
        auto w = co_await loop.framed->Write(c.writes[i]);
        EXPECT_TRUE(w.ok()) << w.err.message();
        // A write reports all its bytes as taken even when they only wait in the buffer for the
        // rest of a record.
        EXPECT_EQ(w.value, c.writes[i].size());
        EXPECT_EQ(loop.received(), c.sentAfterEach[i]) << "after write " << i;
      }
    });
  }
}

TEST(Datagrams, OversizedRecordFailsThisAndEveryLaterWrite) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io);
    // The length 65535 is refused as soon as it is known, with just one byte of its payload
    // present. The valid record after it gets the same error, so the failure sticks to the
    // connection.
    auto w = co_await loop.framed->Write(octets(0xff, 0xff, 'a'));
    EXPECT_EQ(w.err.message(), "UDP datagram too large");
    w = co_await loop.framed->Write(octets(0, 1, 'x'));
    EXPECT_EQ(w.err.message(), "UDP datagram too large");
    EXPECT_TRUE(loop.received().empty());

    Loop edge(io);
    // An IPv4 datagram holds at most 65535 - 20 - 8 = 65507 bytes of UDP payload. One more is
    // refused on the length alone, and a full 65507 goes through.
    w = co_await edge.framed->Write(octets(0xff, 0xe4));  // 65508
    EXPECT_EQ(w.err.message(), "UDP datagram too large");
    Loop largest(io);
    w = co_await largest.framed->Write(record(65507));
    EXPECT_TRUE(w.ok()) << w.err.message();
    auto got = largest.received();
    // ASSERT macros contain a plain return, which a coroutine may not have, so the checks here are
    // EXPECT with an if guarding what depends on them.
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].size(), 65507u);
    }
  });
}

TEST(Datagrams, BufferLimitRefusesOneBytePastItAndKeepsWhatWasBuffered) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io);
    Bytes first = record(65507, std::byte{0x11});
    Bytes head(first.begin(), first.begin() + 100);
    EXPECT_TRUE((co_await loop.framed->Write(head)).ok());

    // The limit is two largest records with their lengths, 2 * (65507 + 2) = 131018. With 100
    // bytes already buffered, this write of 130919 makes 131019, one too many. Unlike an oversized
    // record, the refusal leaves the connection usable.
    Bytes tooMuch(131018 - 100 + 1, std::byte{0x22});
    auto w = co_await loop.framed->Write(tooMuch);
    EXPECT_EQ(w.err.message(), "UDP framing buffer exceeded");
    EXPECT_EQ(w.value, 0u);

    // The rest of the first record completes it exactly as written: nothing of the refused
    // write was kept.
    w = co_await loop.framed->Write(Bytes(first.begin() + 100, first.end()));
    EXPECT_TRUE(w.ok()) << w.err.message();
    auto got = loop.received();
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0], Bytes(first.begin() + 2, first.end()));
    }

    // Exactly the limit is accepted: two largest records at once.
    Bytes two = record(65507, std::byte{0x33});
    Bytes second = record(65507, std::byte{0x44});
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(two.size(), 131018u);
    w = co_await loop.framed->Write(two);
    EXPECT_TRUE(w.ok()) << w.err.message();
    EXPECT_EQ(w.value, 131018u);
    EXPECT_EQ(loop.received().size(), 2u);
  });
}

TEST(Datagrams, ReadsHandOutOneFramedDatagramAtATime) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io);
    loop.send("abc");
    Bytes seen;
    // Five reads of one byte walk through a single frame, two for the length and three for the
    // payload, so what a small read leaves over must be kept for the next.
    for (int i = 0; i < 5; ++i) {
      Bytes one(1);
      auto r = co_await loop.framed->Read(one);
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value, 1u);
      seen.push_back(one[0]);
    }
    EXPECT_EQ(seen, octets(0, 3, 'a', 'b', 'c'));

    loop.send("de");
    loop.send("");
    loop.send("f");
    // The buffer has room for all three waiting datagrams, yet each read stops at the end of one
    // frame. The empty datagram still yields its length, 0 0, and so differs from an end of the
    // stream.
    Bytes buf(100);
    auto r = co_await loop.framed->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(r.value)), octets(0, 2, 'd', 'e'));
    r = co_await loop.framed->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(r.value)), octets(0, 0));
    r = co_await loop.framed->Read(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(r.value)), octets(0, 1, 'f'));
  });
}

TEST(Datagrams, EmptyReadReturnsAtOnceWithoutTouchingTheSocket) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io);
    Bytes none;
    auto r = co_await loop.framed->Read(none);  // nothing is waiting: a socket read would block
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 0u);
    // An empty read succeeds even after the close, while the one with room for data reports the
    // closed connection.
    loop.framed->Close();
    r = co_await loop.framed->Read(none);
    EXPECT_TRUE(r.ok()) << r.err.message();
    Bytes buf(8);
    r = co_await loop.framed->Read(buf);
    EXPECT_EQ(r.err.message(), kConnClosedText);
  });
}

TEST(Datagrams, EachSocketReadWaitsItsOwnReadDeadline) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io, DatagramDeadlines{.read = 300ms});
    auto* peer = &loop.peer;
    // The lambda itself goes to co_spawn, which keeps it and its captured pointer alive while the
    // coroutine runs. The peer outlives the sends because the test waits for both payloads before
    // its scope ends.
    asio::co_spawn(
        io,
        [peer]() -> asio::awaitable<void> {
          for (const char* payload : std::array{"a", "b"}) {
            asio::steady_timer t(peer->get_executor(), 200ms);
            co_await t.async_wait(asio::use_awaitable);
            peer->send(asio::buffer(std::string(payload)));
          }
        },
        asio::detached);
    Bytes buf(8);
    // The payloads arrive after about 200 and 400 ms. A single deadline set at the start would
    // expire at 300 ms and fail the second read.
    for (int i = 0; i < 2; ++i) {  // 400 ms in all, but each wait is under 300 ms
      auto r = co_await loop.framed->Read(buf);
      EXPECT_TRUE(r.ok()) << r.err.message();
    }
    auto start = Clock::now();
    // Nothing more is sent, so this read must run into its own 300 ms; the lower bound leaves 50
    // ms of slack.
    auto r = co_await loop.framed->Read(buf);
    EXPECT_TRUE(r.err.timedOut()) << r.err.message();
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_LT(Clock::now() - start, 5s);
  });
}

// A real UDP connection whose deadlines cannot be set.
class WithoutDeadlines final : public Conn {
 public:
  explicit WithoutDeadlines(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    co_return co_await inner_->Write(buf);
  }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Both setters fail without reaching the inner connection, while everything else is passed on.
  // An error with this text therefore comes from setting a deadline and not from the socket.
  Error SetReadDeadline(Deadline) override { return Error("no deadlines here"); }
  Error SetWriteDeadline(Deadline) override { return Error("no deadlines here"); }

 private:
  std::unique_ptr<Conn> inner_;
};

TEST(Datagrams, ADeadlineThatCannotBeSetFailsTheReadOrWrite) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.connect(peer.local_endpoint());
    peer.connect(s.local_endpoint());
    auto framed =
        FrameDatagrams(std::make_unique<WithoutDeadlines>(std::make_unique<UdpConn>(std::move(s))));
    peer.send(asio::buffer(std::string("waiting")));  // a read would not even have to wait

    Bytes buf(16);
    auto r = co_await framed->Read(buf);
    EXPECT_EQ(r.err.message(), "no deadlines here");
    // The record is complete and would be sent at once if the write deadline could be set. The
    // receive below must find nothing, which shows that the deadline comes before the send.
    auto w = co_await framed->Write(record(3));
    EXPECT_EQ(w.err.message(), "no deadlines here");
    peer.non_blocking(true);
    boost::system::error_code ec;
    peer.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "nothing was sent without its deadline";
  });
}

TEST(Datagrams, FramingRaisesSocketBuffersAndCloseWriteClosesTheSocket) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    Loop loop(io);
    // Reaches through the wrapper to the real socket, because the buffer sizes can only be read
    // there. Each cast is checked and left by co_return before its pointer is used.
    auto* wrapper = dynamic_cast<datagrams*>(loop.framed.get());
    EXPECT_NE(wrapper, nullptr);
    if (wrapper == nullptr) co_return;
    auto* udpConn = dynamic_cast<UdpConn*>(wrapper->Conn.get());
    EXPECT_NE(udpConn, nullptr);
    if (udpConn == nullptr) co_return;
    asio::socket_base::send_buffer_size snd;
    asio::socket_base::receive_buffer_size rcv;
    // Linux doubles the buffer size it is given and Asio halves it again on reading, so the values
    // compare directly with the requested one.
    udpConn->socket().get_option(snd);
    udpConn->socket().get_option(rcv);
    // The requested size, capped by the system maximum (the default is a different size).
    EXPECT_EQ(snd.value(), std::min(131072, sysctl("/proc/sys/net/core/wmem_max")));
    EXPECT_EQ(rcv.value(), std::min(131072, sysctl("/proc/sys/net/core/rmem_max")));

    EXPECT_EQ(loop.framed->LocalAddr().text, udpConn->LocalAddr().text);
    auto* half = asHalfCloser(*loop.framed);
    EXPECT_NE(half, nullptr);
    if (half == nullptr) co_return;
    // UDP has no half-closed state, so CloseWrite ends both directions and the read after it finds
    // the connection closed.
    EXPECT_TRUE((co_await half->CloseWrite()).ok());
    Bytes buf(8);
    auto r = co_await loop.framed->Read(buf);
    EXPECT_EQ(r.err.message(), kConnClosedText);
  });
}

}  // namespace
}  // namespace quorvia::tavrel
