#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/event_loop.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

// Faults of the relay's connection, over real TLS on loopback. The faulty relay serves pool01;
// a second relay double serves pool02, and a session to it on the same event loop must go on
// carrying traffic after the first session failed. A failed session wakes every waiter with
// errClosed and is released once the test lets go of it.
namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace session_test;
using Fault = RelayDouble::Fault;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

const std::string kCredential(64, 'e');
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A device in the site network: a loopback listener that serves up to `limit` connections,
// each on a task of its own. The context's end closes the listener and every connection, so
// every task ends with it.
class Device {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket&)>;

  static std::uint16_t start(const Context& ctx, int limit, Serve serve) {
    auto acceptor = std::make_shared<tcp::acceptor>(ctx.executor(), tcp::endpoint(kLoopback, 0));
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(ctx.executor(), acceptLoop(acceptor, ctx, limit, std::move(serve)),
                   asio::detached);
    return port;
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Context ctx,
                                          int limit, Serve serve) {
    auto stop = ctx.onDone([&acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    for (int i = 0; i < limit; ++i) {
      auto [ec, sock] = co_await acceptor->async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(ctx.executor(), serveOne(ctx, std::move(sock), serve), asio::detached);
    }
  }

  static asio::awaitable<void> serveOne(Context ctx, tcp::socket sock, Serve serve) {
    auto stop = ctx.onDone([&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    co_await serve(sock);
  }
};

// Echoes until the connector's end of input, then ends its own side.
asio::awaitable<void> echo(tcp::socket& sock) {
  std::array<char, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  co_await sock.async_read_some(asio::buffer(buf), tuple);
}

// What one side of a transfer saw.
struct Tally {
  std::uint64_t bytes = 0;
  std::uint64_t sum = quorvia::testing::kChecksumStart;
  bool ended = false;  // the peer's end of input arrived
};

// Reads and drops everything until the connection ends.
asio::awaitable<void> sink(tcp::socket& sock) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
  }
}

// Writes `total` bytes of the bulk pattern, then ends its side.
asio::awaitable<void> sendPattern(tcp::socket& sock, std::uint64_t total) {
  for (std::uint64_t sent = 0; sent < total;) {
    const auto piece = bulkPattern(
        sent, static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, 64 * 1024)));
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece), tuple);
    if (ec) co_return;
    sent += n;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tally(tcp::socket& sock, std::shared_ptr<Tally> t) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
    t->bytes += n;
    t->sum = checksum(std::string_view(buf.data(), n), t->sum);
    if (ec) {
      t->ended = ec == asio::error::eof;
      co_return;
    }
  }
}

// Three waiters of one session: a Read with no data, a Write without credit and an Open that
// gets no "ready". Each notes its error once it returns.
struct Waiters {
  ConnPtr reader;
  ConnPtr writer;
  std::optional<Error> read;
  std::optional<Error> write;
  std::optional<Error> open;
  bool allReturned() const { return read && write && open; }
};

class RelayFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    second_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool02Host});
    seams_.route = [a = relay_->port(),
                    b = second_->port()](const std::string& host) -> std::optional<tcp::endpoint> {
      if (host == settings::kPool01Host) return tcp::endpoint(kLoopback, a);
      if (host == settings::kPool02Host) return tcp::endpoint(kLoopback, b);
      return std::nullopt;
    };
    second_->serve("web", RelayDouble::OpenAnswer::ready, RelayDouble::httpResponder("noch da"));
  }
  void TearDown() override { expectSoundFrames(); }

  // Whatever the connector sent, both relays could read it.
  void expectSoundFrames() {
    EXPECT_EQ(relay_->malformed(), std::vector<std::string>{});
    EXPECT_EQ(second_->malformed(), std::vector<std::string>{});
  }

  // Every task the body starts must end with the root context: see runOnLoop.
  void run(std::function<asio::awaitable<void>(Context)> body, std::chrono::seconds limit = 60s) {
    const auto out = quorvia::testing::runOnLoop(std::move(body), limit);
    EXPECT_TRUE(out.finished) << "test body did not finish";
    EXPECT_TRUE(out.drained) << "tasks still running after every session ended";
  }

  asio::awaitable<SessionPtr> connectTo(const Context& ctx, const std::string& pool) {
    auto s = co_await connect(ctx, kInstallation, kCredential, {}, dialLoopback, {}, binding(pool),
                              seams_);
    EXPECT_TRUE(s.ok()) << pool << ": " << s.err.message();
    co_return std::move(s.value);
  }

  // Parks the three waiters on a session of relay_ and returns once each of them waits.
  asio::awaitable<std::shared_ptr<Waiters>> parkWaiters(Session* s, const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiters>();
    relay_->serve("web", RelayDouble::OpenAnswer::ready);
    relay_->setAutoWindow(false);
    auto reader = co_await s->Open(ctx, "web");
    auto writer = co_await s->Open(ctx, "web");
    EXPECT_TRUE(reader.ok() && writer.ok());
    if (!reader.ok() || !writer.ok()) co_return nullptr;
    const std::string writerID = relay_->received("open").back().id;
    w->reader = std::move(reader.value);
    w->writer = std::move(writer.value);
    asio::co_spawn(
        ex,
        [w]() -> asio::awaitable<void> {
          std::vector<std::byte> buf(4);
          w->read = (co_await w->reader->Read(buf)).err;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [w]() -> asio::awaitable<void> {
          // One byte more than the credit window.
          w->write = (co_await w->writer->Write(bytes(std::string(65537, 'w')))).err;
        },
        asio::detached);
    relay_->serve("web", RelayDouble::OpenAnswer::ignore);
    asio::co_spawn(
        ex,
        [w, s, ctx]() -> asio::awaitable<void> { w->open = (co_await s->Open(ctx, "web")).err; },
        asio::detached);
    EXPECT_TRUE(co_await eventually(
        [&] {
          auto st = relay_->stream(writerID);
          return st && st->receivedBytes == 65536 && relay_->received("open").size() == 3;
        },
        5000ms));
    EXPECT_FALSE(w->read || w->write || w->open) << "a waiter returned before the fault";
    co_return w;
  }

  // Every waiter returns errClosed; then nothing of the session runs any more, so dropping it
  // frees it.
  static asio::awaitable<void> expectWokenAndReleased(SessionPtr s, std::shared_ptr<Waiters> w) {
    EXPECT_TRUE(co_await eventually([&] { return w->allReturned(); }, 3000ms))
        << "read " << w->read.has_value() << ", write " << w->write.has_value() << ", open "
        << w->open.has_value();
    for (const auto* e : {&w->read, &w->write, &w->open}) {
      if (*e) {
        EXPECT_TRUE((*e)->closed()) << (*e)->message();
      }
    }
    EXPECT_FALSE(s->Active());
    w.reset();
    EXPECT_TRUE(co_await eventually([&] { return s->census() == Census{}; }, 3000ms))
        << "session still runs " << s->census().tasks << " tasks";
  }

  // One HTTP exchange on a new stream of the session to second_.
  static asio::awaitable<void> expectTraffic(Session& s, const Context& ctx) {
    EXPECT_FALSE(s.Done().done());
    auto c = co_await s.Open(ctx, "web");
    EXPECT_TRUE(c.ok()) << c.err.message();
    if (!c.ok()) co_return;
    EXPECT_TRUE((co_await c.value->Write(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))).ok());
    std::string answer;
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 100; ++i) {
      auto n = co_await c.value->Read(buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.err.eof()) << n.err.message();
        break;
      }
      answer.append(reinterpret_cast<const char*>(buf.data()), n.value);
    }
    EXPECT_TRUE(answer.ends_with("\r\n\r\nnoch da")) << answer;
  }

  quorvia::testing::TestCA ca_;
  quorvia::testing::ScopedCertFile certFile_{ca_.certFile()};
  std::unique_ptr<RelayDouble> relay_;   // pool01, where the faults happen
  std::unique_ptr<RelayDouble> second_;  // pool02
  // What every session of the test connects with; SetUp routes both pools to their doubles.
  Seams seams_;
};

// The reset lands while a relay-opened stream carries data to a device at full speed, so it
// cuts into the relay's data frames and the connector's credit frames.
TEST_F(RelayFaultTest, AResetInTheMiddleOfAFrameEndsOnlyItsSession) {
  const std::pair<const char*, Fault> cases[] = {
      {"inside a WebSocket frame", Fault::resetInFrame},
      {"inside a TLS record", Fault::resetInRecord},
  };
  // Not a structured binding: clang before 16 cannot capture one in the lambda below.
  for (const auto& c : cases) {
    const Fault fault = c.second;
    SCOPED_TRACE(c.first);
    SetUp();
    run([&](Context ctx) -> asio::awaitable<void> {
      const auto port = Device::start(ctx, 1, sink);
      auto other = co_await connectTo(ctx, "pool02");
      auto s = co_await connectTo(ctx, "pool01");
      if (!s || !other) co_return;
      auto w = co_await parkWaiters(s.get(), ctx);
      if (!w) co_return;
      // Far more than flows before the reset: the transfer cannot end first.
      auto bulk = relay_->openBulk("127.0.0.1", port, "tcp", std::uint64_t{1} << 32);
      EXPECT_TRUE(co_await eventually([&] { return relay_->stream(bulk)->sentBytes >= (1 << 20); },
                                      10000ms));
      relay_->inject(fault);
      EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 3000ms));
      co_await expectWokenAndReleased(std::move(s), std::move(w));
      co_await expectTraffic(*other, ctx);
    });
    expectSoundFrames();
  }
}

// A relay that stops in the middle of a TLS record and keeps the connection open sends nothing
// more, so the session ends by its own timers. The limit of each case lies well below the
// other timer, so only the one named can have ended it.
TEST_F(RelayFaultTest, AStallInTheMiddleOfARecordEndsTheSessionByItsTimers) {
  struct Case {
    const char* name;
    Timing timing;
    std::int64_t ttlMs;
  };
  Timing answer;  // unanswered heartbeat; the grant would last 13 s more
  answer.heartbeat = 100ms;
  answer.roleAnswer = 1s;
  Timing grant;  // each grant ends 1 s after its heartbeat; the heartbeat would wait 8 s
  grant.heartbeat = 200ms;
  const Case cases[] = {
      {"the heartbeat's answer", answer, 15000},
      {"the grant's expiry", grant, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seams_.timing = c.timing;
    relay_->answerHeartbeats([ttl = c.ttlMs](const std::string& nonce, int) {
      return std::vector<Outgoing>{{activeFrame(nonce, 1, ttl)}};
    });
    run([&](Context ctx) -> asio::awaitable<void> {
      auto other = co_await connectTo(ctx, "pool02");
      auto s = co_await connectTo(ctx, "pool01");
      if (!s || !other) co_return;
      auto w = co_await parkWaiters(s.get(), ctx);
      if (!w) co_return;
      relay_->inject(Fault::stallInRecord);
      EXPECT_TRUE(co_await eventually([&] { return s->Done().done(); }, 5000ms));
      co_await expectWokenAndReleased(std::move(s), std::move(w));
      co_await expectTraffic(*other, ctx);
    });
    expectSoundFrames();
  }
}

// A relay that no longer reads while a device pushes data: the connector queues at most its
// transport's limit and then ends the session through the write limit. The role answer and the
// grant would last far longer than the test waits.
TEST_F(RelayFaultTest, ARelayThatStopsReadingEndsTheSessionThroughTheWriteLimit) {
  seams_.timing.write = 300ms;
  seams_.timing.heartbeat = 100ms;
  seams_.timing.roleAnswer = 60s;
  seams_.timing.creditWait = 60s;
  seams_.timing.openReady = 60s;
  relay_->answerHeartbeats([](const std::string& nonce, int) {
    return std::vector<Outgoing>{{activeFrame(nonce, 1, kMaxTTLMs)}};
  });
  constexpr int kPushers = 16;
  constexpr std::uint64_t kPushLimit = 1 << 20;  // per connection, so that the device stops
  run([&](Context ctx) -> asio::awaitable<void> {
    auto go = std::make_shared<bool>(false);
    const auto port =
        Device::start(ctx, kPushers, [go](tcp::socket& sock) -> asio::awaitable<void> {
          if (co_await eventually([&] { return *go || !sock.is_open(); }, 20000ms) && *go) {
            co_await sendPattern(sock, kPushLimit);
          }
        });
    auto other = co_await connectTo(ctx, "pool02");
    auto s = co_await connectTo(ctx, "pool01");
    if (!s || !other) co_return;
    // Loopback gives the connector's socket a send buffer of megabytes, more than the credit
    // of every stream together; a small one stands for a path whose buffers are full.
    auto& transport = tavrel::testing::transport(*s);
    transport.next_layer().set_option(tcp::socket::send_buffer_size(16 * 1024));

    auto w = co_await parkWaiters(s.get(), ctx);
    if (!w) co_return;
    std::vector<std::string> ids;
    for (int i = 0; i < kPushers; ++i) ids.push_back(relay_->openNetwork("127.0.0.1", port, "tcp"));
    EXPECT_TRUE(co_await eventually(
        [&] {
          for (const auto& id : ids) {
            auto st = relay_->stream(id);
            if (!st || !st->ready) return false;
          }
          return true;
        },
        5000ms));
    relay_->inject(Fault::stopReading);
    co_await sleepFor(50ms);
    *go = true;

    std::size_t peak = 0;
    for (int i = 0; i < 5000 && !s->Done().done(); ++i) {
      peak = std::max(peak, transport.queuedBytes());
      co_await sleepFor(2ms);
    }
    EXPECT_TRUE(s->Done().done()) << "the write limit did not end the session";
    // The writes did back up to the queue's limit, and no further than one more batch: the
    // whole outbox, with one message from each pusher that waited for room, and its framing.
    constexpr std::size_t kLargestBatch = tavrel::kOutboxRoom + (kPushers + 1) * kMaxFrameBytes;
    EXPECT_GE(peak, CoalescingSocket::kMaxQueued / 2);
    EXPECT_LE(peak, CoalescingSocket::kMaxQueued + kLargestBatch);
    co_await expectWokenAndReleased(std::move(s), std::move(w));
    co_await expectTraffic(*other, ctx);
  });
}

// The write limit holds from the session's first write, not only once the first role answer
// has started the heartbeats: a relay that reads the hello and the first heartbeat, answers
// neither, reads nothing more and floods pings backs the connector's pongs up into its
// transport until a write stalls. The connect then fails through the write limit, long before
// the role answer's limit.
TEST_F(RelayFaultTest, TheWriteLimitHoldsBeforeTheFirstRoleAnswer) {
  seams_.timing.write = 300ms;
  seams_.timing.roleAnswer = 60s;
  // As in the test above, a small send buffer stands for a path whose buffers are full; here
  // through the seam, since the session is not at hand before connect returns.
  seams_.sendBuffer = 64 * 1024;
  relay_->answerHeartbeats([](const std::string&, int) { return std::vector<Outgoing>{}; });
  // Stopped while the hello is handled, the relay's reading ends with the heartbeat, the next
  // message (a read still waiting for one would take in every pong). The relay's receive
  // buffer grows as the kernel sees fit, so the pings go on until the connect has ended.
  relay_->onFrame([this](const quorvia::testing::Incoming& in) {
    if (in.type == "hello") relay_->inject(Fault::stopReadingKeepBuffer);
    return std::vector<Outgoing>{};
  });
  const Outgoing ping{std::string(125, 'p'), false, {}, true};  // the largest control payload
  constexpr int kBatch = 1000;
  run(
      [&](Context ctx) -> asio::awaitable<void> {
        auto other = co_await connectTo(ctx, "pool02");
        if (!other) co_return;
        auto ended = std::make_shared<bool>(false);
        asio::co_spawn(
            ctx.executor(),
            [this, &ping, ended]() -> asio::awaitable<void> {
              if (!co_await eventually([&] { return relay_->heartbeats() == 1; }, 5000ms)) {
                co_return;
              }
              // A batch at a time, each once the relay has written the last, so that the pings
              // the relay holds stay few.
              for (int batches = 1; !*ended; ++batches) {
                for (int i = 0; i < kBatch; ++i) relay_->send(ping);
                co_await eventually(
                    [&] { return *ended || relay_->pings().sent >= batches * kBatch; }, 60000ms);
              }
            },
            asio::detached);
        const auto started = Clock::now();
        auto s = co_await connect(ctx, kInstallation, kCredential, {}, dialLoopback, {}, binding(),
                                  seams_);
        const auto took = Clock::now() - started;
        *ended = true;
        EXPECT_FALSE(s.ok()) << "the connect outlived a stalled write";
        EXPECT_TRUE(s.err.closed()) << s.err.message();
        EXPECT_LT(took, 30s) << "ended by the role answer's limit, not by the write limit";
        EXPECT_EQ(relay_->heartbeats(), 1);
        EXPECT_EQ(relay_->pings().answered, 0) << "the relay read a pong";
        co_await expectTraffic(*other, ctx);
      },
      90s);
}

// Opens past the stream limit are each refused with "close"; the streams already open keep
// carrying data, and the session goes on.
TEST_F(RelayFaultTest, AFloodOfOpensPastTheStreamLimitIsRefusedOneByOne) {
  seams_.timing.heartbeat = 100ms;
  constexpr int kExtra = 100;
  relay_->serve("web", RelayDouble::OpenAnswer::ready);
  run([&](Context ctx) -> asio::awaitable<void> {
    const auto port = Device::start(ctx, static_cast<int>(kMaxStreams) + 1, echo);
    auto s = co_await connectTo(ctx, "pool01");
    if (!s) co_return;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMaxStreams + kExtra; ++i) {
      ids.push_back(relay_->openNetwork("127.0.0.1", port, "tcp"));
    }
    auto closes = [&](const std::string& id) {
      auto st = relay_->stream(id);
      return st ? st->closes : -1;
    };
    const auto first = std::span(ids).first(kMaxStreams);
    const auto beyond = std::span(ids).subspan(kMaxStreams);
    EXPECT_TRUE(co_await eventually(
        [&] {
          for (const auto& id : first) {
            if (!relay_->stream(id)->ready) return false;
          }
          for (const auto& id : beyond) {
            if (closes(id) == 0) return false;
          }
          return true;
        },
        10000ms));
    for (const auto& id : first) EXPECT_EQ(closes(id), 0) << id;
    for (const auto& id : beyond) {
      EXPECT_EQ(closes(id), 1) << id;
      EXPECT_FALSE(relay_->stream(id)->ready) << id;
    }
    // The connector cannot open one of its own either.
    EXPECT_TRUE((co_await s->Open(ctx, "web")).err.closed());

    const int heartbeats = relay_->heartbeats();
    for (std::size_t i = 0; i < first.size(); ++i) {
      relay_->write(first[i], "stream " + std::to_string(i));
      relay_->end(first[i]);
    }
    EXPECT_TRUE(co_await eventually(
        [&] {
          for (const auto& id : first) {
            if (!relay_->stream(id)->connectorEnded) return false;
          }
          return true;
        },
        10000ms));
    for (std::size_t i = 0; i < first.size(); ++i) {
      auto st = relay_->stream(first[i]);
      EXPECT_EQ(st->received, "stream " + std::to_string(i));
      EXPECT_EQ(st->closes, 0);
    }
    EXPECT_TRUE(s->Active());
    EXPECT_TRUE(co_await eventually([&] { return relay_->heartbeats() > heartbeats; }, 3000ms));

    // Streams that ended free their slots.
    auto again = co_await s->Open(ctx, "web");
    EXPECT_TRUE(again.ok()) << again.err.message();
    s->Close();
    again.value.reset();
    EXPECT_TRUE(co_await eventually([&] { return s->census() == Census{}; }, 3000ms))
        << "session still runs " << s->census().tasks << " tasks";
  });
}

// Pings from the relay every 2 ms while streams carry a few MiB each way at once: every ping
// gets its pong, every frame the relay reads is whole (the relay double flags any other), and
// both byte streams arrive intact.
TEST_F(RelayFaultTest, PingsDuringABulkTransferInBothDirections) {
  constexpr int kStreams = 2;
  constexpr std::uint64_t kDown = 2 << 20;  // relay to device, per stream
  constexpr std::uint64_t kUp = 2 << 20;    // device to relay, per stream
  run([&](Context ctx) -> asio::awaitable<void> {
    auto devices = std::make_shared<std::vector<std::shared_ptr<Tally>>>();
    const auto port =
        Device::start(ctx, kStreams, [devices](tcp::socket& sock) -> asio::awaitable<void> {
          auto t = std::make_shared<Tally>();
          devices->push_back(t);
          co_await (sendPattern(sock, kUp) && tally(sock, t));
        });
    auto s = co_await connectTo(ctx, "pool01");
    if (!s) co_return;
    relay_->startPings(2ms);
    std::vector<std::string> ids;
    for (int i = 0; i < kStreams; ++i)
      ids.push_back(relay_->openBulk("127.0.0.1", port, "tcp", kDown));
    EXPECT_TRUE(co_await eventually(
        [&] {
          for (const auto& id : ids) {
            auto st = relay_->stream(id);
            if (!st->connectorEnded || !st->endSent) return false;
          }
          return true;
        },
        50000ms));
    const int pingsDuring = relay_->pings().sent;
    relay_->stopPings();
    EXPECT_TRUE(co_await eventually(
        [&] {
          auto p = relay_->pings();
          return p.answered == p.sent;
        },
        3000ms));
    EXPECT_GE(pingsDuring, 10);
    EXPECT_EQ(relay_->pings().answered, relay_->pings().sent);

    const auto up = checksum(bulkPattern(0, kUp));
    const auto down = checksum(bulkPattern(0, kDown));
    for (const auto& id : ids) {
      auto st = relay_->stream(id);
      EXPECT_EQ(st->sentBytes, kDown);
      EXPECT_EQ(st->receivedBytes, kUp);
      EXPECT_EQ(st->receivedSum, up);
      EXPECT_EQ(st->closes, 0);
    }
    EXPECT_TRUE(co_await eventually(
        [&] {
          if (devices->size() != kStreams) return false;
          for (const auto& d : *devices) {
            if (!d->ended) return false;
          }
          return true;
        },
        5000ms));
    for (const auto& d : *devices) {
      EXPECT_EQ(d->bytes, kDown);
      EXPECT_EQ(d->sum, down);
    }
    EXPECT_TRUE(s->Active());
    EXPECT_TRUE(relay_->closeCodes().empty());
  });
}

}  // namespace
}  // namespace quorvia::tavrel
