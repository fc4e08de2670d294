#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/event_loop.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

// Streams over sessions against the relay double, over real TLS on loopback; relay-opened
// streams reach real TCP and UDP servers on 127.0.0.1.
namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace session_test;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

const std::string kCredential(64, 'e');

// One Read into a buffer of n bytes.
asio::awaitable<Result<std::size_t>> readSome(Conn& c, std::size_t n) {
  std::vector<std::byte> buf(n);
  co_return co_await c.Read(buf);
}

// Reads until end of stream or an error; the error is errEOF on an orderly end.
asio::awaitable<std::pair<std::string, Error>> readAll(Conn& c) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await c.Read(buf);
    if (!n.ok()) co_return std::make_pair(out, n.err);
    out.append(reinterpret_cast<const char*>(buf.data()), n.value);
  }
  co_return std::make_pair(out, Error("too many reads"));
}

// Accepts one connection and echoes it until its end, then ends its own side.
asio::awaitable<void> echoOnce(tcp::acceptor& acceptor) {
  auto [ec, sock] = co_await acceptor.async_accept(tuple);
  if (ec) co_return;
  std::array<char, 16384> buf{};
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    if (rec) break;
    auto [wec, m] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
  sock.shutdown(tcp::socket::shutdown_send);
  co_await sock.async_read_some(asio::buffer(buf), tuple);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    seams_.route = quorvia::testing::pool01At(relay_->port());
  }
  void TearDown() override { EXPECT_EQ(relay_->malformed(), std::vector<std::string>{}); }

  // Every task the body starts must end with the root context: see runOnLoop.
  void run(std::function<asio::awaitable<void>(Context)> body, std::chrono::seconds limit = 30s) {
    const auto out = quorvia::testing::runOnLoop(std::move(body), limit);
    EXPECT_TRUE(out.finished) << "test body did not finish";
    EXPECT_TRUE(out.drained) << "tasks still running after every session ended";
  }

  asio::awaitable<SessionPtr> open(const Context& ctx, Profile p = binding(),
                                   AcceptNetworkFunc dial = dialLoopback) {
    auto s = co_await connect(ctx, kInstallation, kCredential, {}, std::move(dial), {},
                              std::move(p), seams_);
    EXPECT_TRUE(s.ok()) << s.err.message();
    co_return std::move(s.value);
  }

  // Nothing of the session runs once Shutdown has returned: no task, no stream tied to it.
  static asio::awaitable<void> expectShutdownLeavesNothing(Session& s, const Context& ctx) {
    EXPECT_FALSE(co_await s.Shutdown(ctx));
    EXPECT_EQ(s.census(), Census{});
  }

  // Frames of one type that the connector sent for one stream.
  std::vector<quorvia::testing::Incoming> sent(const std::string& type, const std::string& id) {
    std::vector<quorvia::testing::Incoming> out;
    for (auto& in : relay_->received(type)) {
      if (in.id == id) out.push_back(in);
    }
    return out;
  }

  asio::awaitable<bool> streamHas(const std::string& id, std::function<bool(const StreamState&)> p,
                                  std::chrono::milliseconds limit = 3000ms) {
    co_return co_await eventually(
        [&] {
          auto st = relay_->stream(id);
          return st && p(*st);
        },
        limit);
  }

  quorvia::testing::TestCA ca_;
  quorvia::testing::ScopedCertFile certFile_{ca_.certFile()};
  std::unique_ptr<RelayDouble> relay_;
  // What every session of the test connects with.
  Seams seams_;
};

TEST_F(StreamTest, OpenWebCarriesARequestAndItsAnswer) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready, RelayDouble::httpResponder("hallo"));
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto c = co_await s->Open(ctx, "web");
    EXPECT_TRUE(c.ok()) << c.err.message();
    if (!c.ok()) co_return;
    const std::string id = s->prefix() + std::string(31, '0') + "1";
    auto opens = relay_->received("open");
    EXPECT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens.at(0).text, R"({"id":")" + id + R"(","service":"web","type":"open"})");
    EXPECT_EQ(c.value->LocalAddr().network, "wss");
    EXPECT_EQ(c.value->LocalAddr().text, "local-pool-stream");
    EXPECT_EQ(c.value->RemoteAddr().text, "own-instance");
    EXPECT_EQ(c.value->SetDeadline(Clock::now()).message(), "stream deadlines unsupported");
    EXPECT_EQ(c.value->SetWriteDeadline(std::nullopt).message(), "stream deadlines unsupported");

    const std::string request = "GET /Kelvara/web/ HTTP/1.1\r\nHost: x\r\n\r\n";
    auto w = co_await c.value->Write(bytes(request));
    EXPECT_EQ(w.value, request.size());
    auto [answer, end] = co_await readAll(*c.value);
    EXPECT_TRUE(end.eof()) << end.message();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhallo")) << answer;
    // Every Read that returned data gave exactly that much credit back.
    auto credited = [&] {
      std::int64_t sum = 0;
      for (auto& in : sent("window", id)) sum += parseFrame(in.text).value.Credit;
      return sum;
    };
    // A copy, not the structured binding: clang before 16 cannot capture one in a lambda.
    const auto answered = static_cast<std::int64_t>(answer.size());
    EXPECT_TRUE(co_await eventually([&] { return credited() == answered; }, 2000ms));
    auto again = co_await readSome(*c.value, 8);
    EXPECT_TRUE(again.err.eof());

    // Both directions ended: CloseWrite sends "end" once, Close sends nothing.
    EXPECT_TRUE((co_await asHalfCloser(*c.value)->CloseWrite()).ok());
    EXPECT_TRUE((co_await asHalfCloser(*c.value)->CloseWrite()).ok());
    EXPECT_TRUE(c.value->Close().ok());
    co_await sleepFor(100ms);
    EXPECT_EQ(sent("end", id).size(), 1u);
    EXPECT_TRUE(sent("close", id).empty());

    // The second stream of the session ends in 2.
    auto second = co_await s->Open(ctx, "web");
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(relay_->received("open").back().id, s->prefix() + std::string(31, '0') + "2");
    co_await expectShutdownLeavesNothing(*s, ctx);
  });
}

TEST_F(StreamTest, OpenFails) {
  struct Case {
    const char* name;
    RelayDouble::OpenAnswer answer;
    std::string service;
    bool standby = false;
    bool opensSent = true;
    bool closeSent = true;
  };
  const Case cases[] = {
      {"relay refuses", RelayDouble::OpenAnswer::refuse, "web"},
      {"no ready in time", RelayDouble::OpenAnswer::ignore, "web"},
      {"service not in the policy", RelayDouble::OpenAnswer::ready, "mqtt", false, false, false},
      {"unknown service", RelayDouble::OpenAnswer::ready, "ftp", false, false, false},
      {"standby", RelayDouble::OpenAnswer::ready, "web", true, false, false},
  };
  seams_.timing.openReady = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    relay_->serve(c.service, c.answer);
    relay_->serve("web", c.answer);
    if (c.standby) {
      relay_->answerHeartbeats([](const std::string& n, int) {
        return std::vector<Outgoing>{{quorvia::testing::standbyFrame(n)}};
      });
    }
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      if (!s) co_return;
      auto started = Clock::now();
      auto r = co_await s->Open(ctx, c.service);
      EXPECT_TRUE(r.err.closed()) << r.err.message();
      EXPECT_LT(Clock::now() - started, 2s);
      co_await sleepFor(100ms);
      EXPECT_EQ(relay_->received("open").size(), c.opensSent ? 1u : 0u);
      EXPECT_EQ(relay_->received("close").size(), c.closeSent ? 1u : 0u);
      EXPECT_FALSE(s->Done().done());
    });
  }
}

TEST_F(StreamTest, TheStreamLimitAndTheSequenceNumbers) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    std::vector<ConnPtr> held;
    for (int i = 0; i < 32; ++i) {
      auto c = co_await s->Open(ctx, "web");
      EXPECT_TRUE(c.ok()) << i;
      if (c.ok()) held.push_back(std::move(c.value));
    }
    auto over = co_await s->Open(ctx, "web");
    EXPECT_TRUE(over.err.closed());
    EXPECT_EQ(relay_->received("open").size(), 32u);

    // The relay's 33rd is refused with "close" and still uses up its sequence number.
    auto refused = relay_->openNetwork("127.0.0.1", 9, "tcp");
    EXPECT_TRUE(co_await eventually([&] { return !sent("close", refused).empty(); }, 2000ms));
    // Closing one frees a slot.
    held.front()->Close();
    held.erase(held.begin());
    auto again = co_await s->Open(ctx, "web");
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(s->Done().done());

    // A reused sequence number ends the session.
    relay_->send({R"({"type":"open","id":")" + refused + R"(","ethernet":")" + kSite + "\"}"});
    EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 2000ms));
    // Every stream was aborted with the session.
    auto r = co_await readSome(*held.back(), 4);
    EXPECT_TRUE(r.err.closed());
  });
}

TEST_F(StreamTest, TheSequenceCounterDoesNotWrap) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  seams_.sequenceBase = std::numeric_limits<std::uint64_t>::max() - 1;
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto last = co_await s->Open(ctx, "web");
    EXPECT_TRUE(last.ok());
    EXPECT_EQ(relay_->received("open").back().id,
              s->prefix() + std::string(16, '0') + std::string(16, 'f'));
    auto wrapped = co_await s->Open(ctx, "web");
    EXPECT_TRUE(wrapped.err.closed());
    EXPECT_EQ(relay_->received("open").size(), 1u);
  });
}

TEST_F(StreamTest, WritesFollowTheCreditWindow) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  seams_.timing.creditWait = 300ms;
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto c = co_await s->Open(ctx, "web");
    if (!c.ok()) co_return;
    const std::string id = relay_->received("open").back().id;

    const std::string big = quorvia::testing::bulkPattern(0, 20000);
    auto w = co_await c.value->Write(bytes(big));
    EXPECT_EQ(w.value, 20000u);
    EXPECT_TRUE(co_await streamHas(id, [](auto& st) { return st.received.size() == 20000; }));
    EXPECT_EQ(relay_->stream(id)->chunks, (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_EQ(relay_->stream(id)->received, big);

    // Without credit back, a write stops at the window and fails after the wait.
    relay_->setAutoWindow(false);
    const std::string more = quorvia::testing::bulkPattern(0, 70000);
    auto started = Clock::now();
    auto stuck = co_await c.value->Write(bytes(more));
    EXPECT_TRUE(stuck.err.closed());
    EXPECT_EQ(stuck.value, 65536u);
    EXPECT_GE(Clock::now() - started, 300ms);

    // Credit that arrives while a write waits lets it go on.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleepFor(100ms);
          relay_->grant(id, 1000);
        },
        asio::detached);
    auto resumed = co_await c.value->Write(bytes(std::string(1000, 'x')));
    EXPECT_TRUE(resumed.ok()) << resumed.err.message();
    EXPECT_EQ(resumed.value, 1000u);
    EXPECT_FALSE(s->Done().done());
  });
}

TEST_F(StreamTest, ReadsEndAndCloseAsTheRelaySays) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    // "end": queued data, then end of stream on every later call; writing still works.
    auto a = co_await s->Open(ctx, "web");
    if (!a.ok()) co_return;
    const std::string idA = relay_->received("open").back().id;
    relay_->write(idA, "eins");
    relay_->end(idA);
    auto [got, end] = co_await readAll(*a.value);
    EXPECT_EQ(got, "eins");
    EXPECT_TRUE(end.eof());
    EXPECT_TRUE((co_await readSome(*a.value, 4)).err.eof());
    EXPECT_TRUE((co_await a.value->Write(bytes("zwei"))).ok());
    // Not both ended: Close sends "close", and so does a second Close.
    EXPECT_TRUE(a.value->Close().ok());
    EXPECT_TRUE(a.value->Close().ok());
    EXPECT_TRUE(co_await eventually([&] { return sent("close", idA).size() == 2; }, 2000ms));
    EXPECT_TRUE((co_await a.value->Write(bytes("drei"))).err.closed());

    // "close": reads fail at once even with data queued; the stream is forgotten.
    auto b = co_await s->Open(ctx, "web");
    if (!b.ok()) co_return;
    const std::string idB = relay_->received("open").back().id;
    relay_->write(idB, "vier");
    relay_->closeStream(idB);
    co_await sleepFor(200ms);
    EXPECT_TRUE((co_await readSome(*b.value, 4)).err.closed());
    EXPECT_TRUE((co_await b.value->Write(bytes("x"))).err.closed());
    // Later frames for it are ignored.
    relay_->send({R"({"type":"end","id":")" + idB + "\"}"});
    relay_->send({R"({"type":"end","id":")" + idB + "\"}"});
    co_await sleepFor(200ms);
    EXPECT_FALSE(s->Done().done());
  });
}

// Each of these breaks a stream rule and ends the whole session.
TEST_F(StreamTest, RelayViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& id)> frames;
  };
  auto data = [](const std::string& id, std::size_t n) {
    return R"({"type":"data","id":")" + id + R"(","data":")" + base64Encode(std::string(n, 'd')) +
           "\"}";
  };
  auto window = [](const std::string& id, std::int64_t c) {
    return R"({"type":"window","id":")" + id + R"(","credit":)" + std::to_string(c) + "}";
  };
  auto plain = [](const char* type, const std::string& id) {
    return std::string(R"({"type":")") + type + R"(","id":")" + id + "\"}";
  };
  const Case cases[] = {
      {"window beyond 65536", [&](auto& id) { return std::vector{window(id, 1)}; }},
      {"window of 0", [&](auto& id) { return std::vector{window(id, 0)}; }},
      {"data of 8193 bytes", [&](auto& id) { return std::vector{data(id, 8193)}; }},
      {"empty data",
       [](auto& id) {
         return std::vector<std::string>{R"({"type":"data","id":")" + id + R"(","data":""})"};
       }},
      {"data with bad padding bits",
       [](auto& id) {
         return std::vector<std::string>{R"({"type":"data","id":")" + id + R"(","data":"AB=="})"};
       }},
      {"data beyond the receive credit",
       [&](auto& id) {
         std::vector<std::string> v(8, data(id, 8192));
         v.push_back(data(id, 1));
         return v;
       }},
      {"data after end",
       [&](auto& id) {
         return std::vector{plain("end", id), data(id, 1)};
       }},
      {"second end",
       [&](auto& id) {
         return std::vector{plain("end", id), plain("end", id)};
       }},
      {"second ready", [&](auto& id) { return std::vector{plain("ready", id)}; }},
      {"66 chunks unread", [&](auto& id) { return std::vector<std::string>(66, data(id, 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    relay_->serve("web", RelayDouble::OpenAnswer::ready);
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      if (!s) co_return;
      auto st = co_await s->Open(ctx, "web");
      if (!st.ok()) co_return;
      const std::string id = relay_->received("open").back().id;
      for (auto& f : c.frames(id)) relay_->send({f});
      EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 2000ms));
      EXPECT_TRUE((co_await readSome(*st.value, 4)).err.closed());
    });
  }
  // At the limits nothing breaks: 65 one-byte chunks fill the queue, 8192 bytes fill a frame.
  SetUp();
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto st = co_await s->Open(ctx, "web");
    if (!st.ok()) co_return;
    const std::string id = relay_->received("open").back().id;
    for (int i = 0; i < 64; ++i) relay_->send({data(id, 1)});
    relay_->send({plain("end", id)});
    co_await sleepFor(300ms);
    EXPECT_FALSE(s->Done().done());
    auto [got, end] = co_await readAll(*st.value);
    EXPECT_EQ(got, std::string(64, 'd'));
    EXPECT_TRUE(end.eof());

    auto full = co_await s->Open(ctx, "web");
    if (!full.ok()) co_return;
    const std::string idFull = relay_->received("open").back().id;
    relay_->send({data(idFull, 8192)});
    relay_->send({data(idFull, 8192)});
    std::vector<std::byte> buf(10000);
    auto n = co_await full.value->Read(buf);
    EXPECT_EQ(n.value, 8192u);  // one chunk per Read
    EXPECT_FALSE(s->Done().done());
  });
}

// A loopback TCP server that answers "hallo " + whatever it got, once the connector's side
// has ended; it records what it received.
struct TcpPeer {
  explicit TcpPeer(asio::any_io_executor ex)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acceptor;
  std::string got;
  bool sawEOF = false;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serveOnce() {
    auto [ec, sock] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    std::array<char, 4096> buf{};
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
      got.append(buf.data(), n);
      if (rec) {
        sawEOF = rec == asio::error::eof;
        break;
      }
    }
    std::string answer = "hallo " + got;
    co_await asio::async_write(sock, asio::buffer(answer), tuple);
    sock.shutdown(tcp::socket::shutdown_send);
    co_await sock.async_read_some(asio::buffer(buf), tuple);
  }
};

TEST_F(StreamTest, RelayOpenedTcpStreamReachesALocalServer) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TcpPeer peer(ex);
    asio::co_spawn(ex, peer.serveOnce(), asio::detached);
    auto s = co_await open(ctx);
    if (!s) co_return;
    const std::string payload = quorvia::testing::bulkPattern(0, 100000);
    auto id = relay_->openNetwork("127.0.0.1", peer.port(), "tcp");
    relay_->write(id, payload);
    relay_->end(id);
    // The relay's "end" half-closes the TCP connection; the server then answers and closes
    // its side, which becomes the connector's "end". No "close" is needed.
    EXPECT_TRUE(co_await streamHas(
        id, [](auto& st) { return st.connectorEnded; }, 5000ms));
    EXPECT_TRUE(peer.sawEOF);
    EXPECT_EQ(peer.got, payload);
    auto st = relay_->stream(id);
    EXPECT_EQ(st->received, "hallo " + payload);
    EXPECT_EQ(st->windows, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(sent("ready", id).size(), 1u);
    co_await sleepFor(100ms);
    EXPECT_EQ(sent("close", id).size(), 0u);
    EXPECT_FALSE(s->Done().done());
  });
}

// The census that soak runs read: a relay-opened stream is registered, alive and served by
// three tasks (its accept task and two copies) while it runs; a stream handed out by Open stays
// alive while its connection does, after it left the map. Then the session is back at its own
// three tasks (read, maintain, watchdog), and at nothing after Close.
TEST_F(StreamTest, TheCensusCountsStreamsAndTasksUntilTheyEnd) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  auto census = [](const Census& c) {
    return std::to_string(c.registered) + "/" + std::to_string(c.streams) + "/" +
           std::to_string(c.tasks);
  };
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TcpPeer peer(ex);
    asio::co_spawn(ex, peer.serveOnce(), asio::detached);
    auto s = co_await open(ctx);
    if (!s) co_return;
    EXPECT_EQ(census(s->census()), "0/0/3");

    auto id = relay_->openNetwork("127.0.0.1", peer.port(), "tcp");
    relay_->write(id, "abc");
    EXPECT_TRUE(co_await eventually([&] { return census(s->census()) == "1/1/6"; }, 3000ms))
        << census(s->census());
    relay_->end(id);
    EXPECT_TRUE(co_await streamHas(id, [](auto& st) { return st.connectorEnded; }));
    EXPECT_TRUE(co_await eventually([&] { return census(s->census()) == "0/0/3"; }, 3000ms))
        << census(s->census());

    auto c = co_await s->Open(ctx, "web");
    EXPECT_TRUE(c.ok()) << c.err.message();
    if (!c.ok()) co_return;
    EXPECT_EQ(census(s->census()), "1/1/3");
    c.value->Close();
    EXPECT_EQ(census(s->census()), "0/1/3");
    c.value.reset();
    EXPECT_EQ(census(s->census()), "0/0/3");

    s->Close();
    EXPECT_TRUE(co_await eventually([&] { return census(s->census()) == "0/0/0"; }, 3000ms))
        << census(s->census());
  });
}

// Shutdown returns only once every task of the session has returned, streams stuck in the
// middle of a transfer included: here a device that takes its connection and never reads, and
// a relay that has queued far more than the device's buffers hold.
TEST_F(StreamTest, ShutdownReturnsOnceEveryTaskHasEnded) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor device(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<tcp::socket> held;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await device.async_accept(tuple);
            if (ec) co_return;
            held.push_back(std::move(sock));
          }
        },
        asio::detached);
    auto s = co_await open(ctx);
    if (!s) co_return;
    for (int i = 0; i < 4; ++i) {
      auto id = relay_->openNetwork("127.0.0.1", device.local_endpoint().port(), "tcp");
      relay_->write(id, std::string(8 << 20, 'd'));
    }
    EXPECT_TRUE(co_await eventually([&] { return s->census().tasks == 3 + 4 * 3; }, 3000ms))
        << s->census().tasks;
    co_await sleepFor(100ms);  // the device's buffers fill up

    auto limit = ctx.withTimeout(3s);
    const auto t0 = Clock::now();
    const Error e = co_await s->Shutdown(limit);
    EXPECT_FALSE(e) << e.message();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(s->census().tasks, 0u);
    EXPECT_EQ(s->census().registered, 0u);
    EXPECT_TRUE(s->Done().done());
    limit.cancel();
    device.close();
  });
}

TEST_F(StreamTest, RelayOpenedUdpStreamCarriesFramedDatagrams) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket echo(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::array<char, 2048> buf{};
          for (int i = 0; i < 2; ++i) {
            udp::endpoint from;
            auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, tuple);
            if (ec) co_return;
            std::string answer = "echo:" + std::string(buf.data(), n);
            co_await echo.async_send_to(asio::buffer(answer), from, tuple);
          }
        },
        asio::detached);
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto id = relay_->openNetwork("127.0.0.1", echo.local_endpoint().port(), "udp");
    // Two records, the second split: 00 03 "abc", 00 02 "de".
    relay_->write(id, std::string("\0\3abc\0", 6));
    relay_->write(id, std::string("\2de", 3));
    const std::string want = std::string("\0\10echo:abc", 10) + std::string("\0\7echo:de", 9);
    EXPECT_TRUE(co_await streamHas(id, [&](auto& st) { return st.received == want; }));
    // The relay's "end" closes the UDP socket; the stream then ends with "close".
    relay_->end(id);
    EXPECT_TRUE(co_await streamHas(id, [](auto& st) { return st.connectorClosed; }));
    echo.close();
    EXPECT_FALSE(s->Done().done());
  });
}

TEST_F(StreamTest, RelayOpensThatCannotBeServedAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(RelayDouble&, std::uint16_t closedPort)> open;
  };
  const Case cases[] = {
      {"protocol icmp", [](auto& r, auto) { return r.openNetwork("127.0.0.1", 7, "icmp"); }},
      {"port 0", [](auto& r, auto) { return r.openNetwork("127.0.0.1", 0, "tcp"); }},
      {"port 65536", [](auto& r, auto) { return r.openNetwork("127.0.0.1", 65536, "tcp"); }},
      {"target form without accept", [](auto& r, auto) { return r.openTarget("meter", 502); }},
      {"Ethernet form without an Ethernet binding",
       [](auto& r, auto) { return r.openEthernet(kSite); }},
      {"dial refused", [](auto& r, auto p) { return r.openNetwork("127.0.0.1", p, "tcp"); }},
      {"dial rejected", [](auto& r, auto) { return r.openNetwork("10.0.0.1", 80, "tcp"); }},
  };
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t closedPort = 0;
    {
      tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
      closedPort = a.local_endpoint().port();
    }
    auto s = co_await open(ctx);
    if (!s) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto id = c.open(*relay_, closedPort);
      EXPECT_TRUE(co_await eventually([&] { return !sent("close", id).empty(); }, 3000ms));
      EXPECT_TRUE(sent("ready", id).empty());
    }
    EXPECT_FALSE(s->Done().done());
  });
}

// Bulk mode of the relay double as a benchmark uses it: the pattern goes to a loopback echo
// server and comes back whole, through both credit windows.
TEST_F(StreamTest, ABulkTransferComesBackWhole) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, echoOnce(acceptor), asio::detached);
    auto s = co_await open(ctx);
    if (!s) co_return;
    const std::uint64_t total = 1'000'003;
    auto id = relay_->openBulk("127.0.0.1", acceptor.local_endpoint().port(), "tcp", total);
    EXPECT_TRUE(co_await streamHas(
        id, [](auto& st) { return st.connectorEnded && st.endSent; }, 20000ms));
    auto st = relay_->stream(id);
    EXPECT_EQ(st->sentBytes, total);
    EXPECT_EQ(st->receivedBytes, total);
    EXPECT_EQ(st->receivedSum, st->sentSum);
    EXPECT_EQ(st->sentSum, quorvia::testing::checksum(quorvia::testing::bulkPattern(0, total)));
    EXPECT_TRUE(st->received.empty());
    EXPECT_TRUE(sent("data", id).empty());  // bulk frames are counted, not recorded
    EXPECT_FALSE(s->Done().done());
  });
}

// The larger window holds only when the connector offers it and the relay agrees, in all four
// combinations of a peer with and without it. Where it holds, the relay may give credit up to
// the agreed window, and a write goes on that far without a further "window"; where it does
// not, credit beyond 65536 breaks the rules as ever and ends the session.
TEST_F(StreamTest, TheLargerWindowHoldsOnlyWhenBothSidesAgreeIt) {
  constexpr std::int64_t kAgreed = 1048576;
  struct Case {
    std::int64_t offer;  // the connector's; kStreamWindow offers none
    std::int64_t relay;  // the relay's largest; 0: it does not know the header
    bool agreed;
  };
  const std::vector<Case> cases = {
      {kOfferedStreamWindow, kAgreed, true},
      {kOfferedStreamWindow, 0, false},
      {kStreamWindow, kAgreed, false},
      {kStreamWindow, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offer " + std::to_string(c.offer) + ", relay " + std::to_string(c.relay));
    relay_->setStreamWindow(c.relay);
    relay_->serve("web", RelayDouble::OpenAnswer::ready);
    relay_->setAutoWindow(false);
    seams_.streamWindowOffer = c.offer;
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      if (!s) co_return;
      auto ups = relay_->upgrades();
      const auto offered = ups.back().headers.find("tavrel-stream-window");
      const bool offers = offered != ups.back().headers.end();
      EXPECT_EQ(offers, c.offer > kStreamWindow);
      EXPECT_EQ(offers ? offered->second : "", c.offer > kStreamWindow ? "4194304" : "");
      EXPECT_EQ(relay_->agreedWindow(), c.agreed ? kAgreed : 0);

      auto conn = co_await s->Open(ctx, "web");
      if (!conn.ok()) co_return;
      const std::string id = relay_->received("open").back().id;
      relay_->grant(id, kAgreed - kStreamWindow);
      if (!c.agreed) {
        EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 3000ms));
        EXPECT_TRUE(s->RelayBrokeRules());
        co_return;
      }
      const std::string payload = bulkPattern(0, kAgreed);
      auto w = co_await conn.value->Write(bytes(payload));
      EXPECT_TRUE(w.ok()) << w.err.message();
      EXPECT_TRUE(
          co_await streamHas(id, [&](auto& st) { return st.received.size() == payload.size(); }));
      EXPECT_EQ(relay_->stream(id)->received, payload);
      // The window is used up again; credit past the agreed window breaks the rules.
      relay_->grant(id, kAgreed + 1);
      EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 3000ms));
      EXPECT_TRUE(s->RelayBrokeRules());
    });
    relay_->setAutoWindow(true);
  }
}

// A bulk transfer both ways through a relay-opened stream. With the fixed window every byte
// read is given back exactly once; with the agreed window the connector also grows its window,
// so it gives back more than it read, but never more than the agreed window allows.
TEST_F(StreamTest, ABulkTransferGrowsTheAgreedWindowOnly) {
  constexpr std::int64_t kAgreed = 1048576;
  // Long enough a round trip for the growth rule to see a full window per round trip even in
  // a sanitizer build.
  seams_.timing.windowRoundTrip = 20ms;
  for (const std::int64_t relayWindow : {std::int64_t{0}, kAgreed}) {
    SCOPED_TRACE("relay window " + std::to_string(relayWindow));
    relay_->setStreamWindow(relayWindow);
    run(
        [&](Context ctx) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
          asio::co_spawn(ex, echoOnce(acceptor), asio::detached);
          auto s = co_await open(ctx);
          if (!s) co_return;
          const std::uint64_t total = 4 * 1024 * 1024 + 5;
          auto id = relay_->openBulk("127.0.0.1", acceptor.local_endpoint().port(), "tcp", total);
          EXPECT_TRUE(co_await streamHas(
              id, [](auto& st) { return st.connectorEnded && st.endSent; }, 60000ms));
          auto st = relay_->stream(id);
          EXPECT_EQ(st->sentBytes, total);
          EXPECT_EQ(st->receivedBytes, total);
          EXPECT_EQ(st->receivedSum, st->sentSum);
          const auto given = static_cast<std::uint64_t>(st->windows);
          if (relayWindow == 0) {
            EXPECT_EQ(given, total);
          } else {
            EXPECT_GT(given, total);
            // Credit outstanding at the end is never past the agreed window; an eighth of the
            // window may wait to be given back.
            EXPECT_LE(given, total + kAgreed - kStreamWindow);
            EXPECT_GE(given + kAgreed / 8, total);
          }
          EXPECT_FALSE(s->Done().done());
        },
        90s);
  }
}

// The dial callback's context ends after its time limit, and as soon as the callback returns.
TEST_F(StreamTest, TheDialCallbackHasItsOwnContext) {
  seams_.timing.acceptDial = 200ms;
  std::vector<Context> given;
  auto dial = [&](const Context& c, std::string, std::int64_t port,
                  std::string) -> asio::awaitable<Result<ConnPtr>> {
    given.push_back(c);
    if (port == 1) {
      co_await c.wait();  // a target that never answers
      co_return c.err();
    }
    co_return errClosed;
  };
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx, binding(), dial);
    if (!s) co_return;
    auto started = Clock::now();
    auto slow = relay_->openNetwork("127.0.0.1", 1, "tcp");
    EXPECT_TRUE(co_await eventually([&] { return !sent("close", slow).empty(); }, 2000ms));
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_TRUE(given.at(0).deadlineExceeded());
    auto quick = relay_->openNetwork("127.0.0.1", 2, "tcp");
    EXPECT_TRUE(co_await eventually([&] { return !sent("close", quick).empty(); }, 2000ms));
    EXPECT_TRUE(given.at(1).done());
    EXPECT_FALSE(given.at(1).deadlineExceeded());
    EXPECT_FALSE(s->Done().done());
    given.clear();  // their timers belong to this loop
  });
}

// The relay closes a stream while the connector still dials its target: once the dial has
// returned, the connection is closed at once and the stream is forgotten. The relay gets no
// "ready" and no data, only the one "close" that a stream ending without both "end"s gets.
TEST_F(StreamTest, ARelayCloseDuringTheDialClosesTheDialledConnection) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A device that greets at once and then waits for the connector to close the connection.
    tcp::acceptor device(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto closedByConnector = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [&device, closedByConnector]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await device.async_accept(tuple);
          if (ec) co_return;
          co_await asio::async_write(sock, asio::buffer(std::string("hallo")), tuple);
          std::array<char, 256> buf{};
          for (;;) {
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
            if (rec) break;
          }
          *closedByConnector = true;
        },
        asio::detached);

    // The dial returns its connection only once the relay's "close" has made the session
    // forget the stream.
    Session* session = nullptr;
    bool dialled = false;
    bool returned = false;
    auto dial = [&](const Context& c, std::string address, std::int64_t port,
                    std::string protocol) -> asio::awaitable<Result<ConnPtr>> {
      auto conn = co_await dialLoopback(c, std::move(address), port, std::move(protocol));
      dialled = true;
      EXPECT_TRUE(co_await eventually([&] { return session->census().registered == 0; }, 3000ms))
          << "the relay's close did not arrive during the dial";
      returned = true;
      co_return conn;
    };
    auto s = co_await open(ctx, binding(), dial);
    if (!s) co_return;
    session = s.get();
    auto id = relay_->openNetwork("127.0.0.1", device.local_endpoint().port(), "tcp");
    EXPECT_TRUE(co_await eventually([&] { return dialled; }, 3000ms));
    relay_->closeStream(id);
    EXPECT_TRUE(co_await eventually([&] { return returned; }, 5000ms));
    EXPECT_TRUE(co_await eventually([&] { return *closedByConnector; }, 1000ms))
        << "the dialled connection stayed open";
    EXPECT_TRUE(co_await eventually(
        [&] {
          return s->census() == Census{0, 0, 3};
        },
        3000ms))
        << "the stream's task still runs";
    co_await sleepFor(200ms);
    EXPECT_TRUE(sent("ready", id).empty());
    EXPECT_TRUE(sent("data", id).empty());
    EXPECT_TRUE(sent("end", id).empty());
    EXPECT_EQ(sent("close", id).size(), 1u);
    EXPECT_FALSE(s->Done().done());
  });
}

TEST_F(StreamTest, ANewGenerationAbortsStreams) {
  seams_.timing.heartbeat = 200ms;
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  relay_->answerHeartbeats([](const std::string& nonce, int n) {
    return std::vector<Outgoing>{{activeFrame(nonce, n < 2 ? 1 : 2)}};
  });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto c = co_await s->Open(ctx, "web");
    if (!c.ok()) co_return;
    const std::string id = relay_->received("open").back().id;
    // A read waiting across the fence wakes with errClosed.
    auto r = co_await readSome(*c.value, 4);
    EXPECT_TRUE(r.err.closed());
    EXPECT_GE(relay_->heartbeats(), 3);
    // Late frames for the old identifier are ignored, the session goes on.
    relay_->send({R"({"type":"data","id":")" + id + R"(","data":"AA=="})"});
    co_await sleepFor(200ms);
    EXPECT_FALSE(s->Done().done());
    EXPECT_TRUE(s->Active());
  });
}

TEST_F(StreamTest, ClosingTheSessionWakesEveryWaiter) {
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  relay_->setAutoWindow(false);
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await open(ctx);
    if (!s) co_return;
    auto reader = co_await s->Open(ctx, "web");
    auto writer = co_await s->Open(ctx, "web");
    if (!reader.ok() || !writer.ok()) co_return;
    Error readErr, writeErr, openErr;
    int woke = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          readErr = (co_await readSome(*reader.value, 4)).err;
          ++woke;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          writeErr = (co_await writer.value->Write(bytes(std::string(70000, 'w')))).err;
          ++woke;
        },
        asio::detached);
    relay_->serve("web", RelayDouble::OpenAnswer::ignore);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          openErr = (co_await s->Open(ctx, "web")).err;
          ++woke;
        },
        asio::detached);
    co_await sleepFor(200ms);
    EXPECT_EQ(woke, 0);
    EXPECT_TRUE(s->Close().ok());
    EXPECT_TRUE(co_await eventually([&] { return woke == 3; }, 1000ms));
    EXPECT_TRUE(readErr.closed());
    EXPECT_TRUE(writeErr.closed());
    EXPECT_TRUE(openErr.closed());
    EXPECT_TRUE(reader.value->Close().closed());
    co_await expectShutdownLeavesNothing(*s, ctx);
  });
}

TEST_F(StreamTest, ConnectEthernetNeedsAnEthernetBindingAndACallback) {
  auto port = [](const Context&) -> asio::awaitable<Result<ConnPtr>> { co_return errClosed; };
  auto ethernet = binding();
  ethernet.Policy.Ethernet = EthernetPolicy{SiteMAC(ethernet.Instance, kSite)};
  ethernet.Policy.LAN = "192.168.77.0/24";
  run([&](Context ctx) -> asio::awaitable<void> {
    auto none = co_await ConnectEthernet(ctx, kInstallation, kCredential, port, binding(), seams_);
    EXPECT_TRUE(none.err.closed());
    auto noCallback =
        co_await ConnectEthernet(ctx, kInstallation, kCredential, {}, ethernet, seams_);
    EXPECT_TRUE(noCallback.err.closed());
    EXPECT_EQ(relay_->connections(), 0);
  });
  // With both, the session announces the port and hands the site's Ethernet stream to it.
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TcpPeer peer(ex);
    asio::co_spawn(ex, peer.serveOnce(), asio::detached);
    int calls = 0;
    auto toPeer = [&](const Context& c) -> asio::awaitable<Result<ConnPtr>> {
      ++calls;
      co_return co_await dialLoopback(c, "127.0.0.1", peer.port(), "tcp");
    };
    auto s = co_await ConnectEthernet(ctx, kInstallation, kCredential, toPeer, ethernet, seams_);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    EXPECT_NE(relay_->received("hello").at(0).text.find(R"("ethernet":true)"), std::string::npos);
    auto wrong = relay_->openEthernet(std::string(32, '9'));
    EXPECT_TRUE(co_await eventually([&] { return !sent("close", wrong).empty(); }, 2000ms));
    EXPECT_EQ(calls, 0);
    auto id = relay_->openEthernet(kSite);
    relay_->write(id, "frame");
    relay_->end(id);
    EXPECT_TRUE(co_await streamHas(id, [](auto& st) { return st.connectorEnded; }));
    EXPECT_EQ(relay_->stream(id)->received, "hallo frame");
    EXPECT_EQ(calls, 1);
    s.value->Close();
  });
}

}  // namespace
}  // namespace quorvia::tavrel
