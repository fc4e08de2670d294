#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <string>

#include "internal/base/trust_store.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/event_loop.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_ca.hpp"

// Sessions run against the relay double over real TLS on loopback. The binding names the real
// pool host; the relay route of the test's seams sends that host's connections to 127.0.0.1
// and the double's port, while SNI and certificate verification still use the real name, for
// which the test CA issues the double's certificate. So the tests exercise the same
// verification as production.
namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using namespace session_test;

const std::string kCredential = std::string(32, '0') + std::string(32, 'e');

// Stream identifiers and heartbeat nonces from a weak source would be guessable: without
// randomness there is no session, and the caller learns why.
TEST(SessionRandomness, AFailingRandomSourceFailsConnectWithItsError) {
  QUORVIA_REQUIRE_SECCOMP();
  const auto child = quorvia::testing::runInChild([] {
    if (!quorvia::testing::breakRandomSource()) return std::string("setup: seccomp");
    std::string outcome = "did not finish";
    quorvia::testing::runOnLoop(
        [&](Context ctx) -> asio::awaitable<void> {
          auto s = co_await connect(ctx, kInstallation, kCredential, {}, {}, {}, binding());
          outcome = s.ok() ? "connected" : s.err.message();
          if (s.ok()) s.value->Close();
        },
        10s);
    return outcome;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.output, "read random source: Input/output error");
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
  }
  void TearDown() override {
    if (relay_) {
      EXPECT_EQ(relay_->malformed(), std::vector<std::string>{});
    }
  }

  // Every task the body starts must end with the root context: see runOnLoop.
  void run(std::function<asio::awaitable<void>(Context)> body, std::chrono::seconds limit = 30s) {
    const auto out = quorvia::testing::runOnLoop(std::move(body), limit);
    EXPECT_TRUE(out.finished) << "test body did not finish";
    EXPECT_TRUE(out.drained) << "tasks still running after every session ended";
  }

  asio::awaitable<Result<SessionPtr>> open(const Context& ctx, Profile p = binding()) {
    co_return co_await connect(ctx, kInstallation, kCredential, {}, {}, {}, std::move(p), seams_);
  }

  // Waits until the session has ended and the relay has seen its connection go.
  asio::awaitable<bool> ended(const SessionPtr& s, std::chrono::milliseconds limit) {
    co_return co_await eventually([&] { return s->Done().done(); }, limit) &&
        co_await eventually([&] { return !relay_->closeCodes().empty(); }, limit);
  }

 public:  // shared with the case tables' arrange steps
  void pointAt(std::uint16_t port) { seams_.route = quorvia::testing::pool01At(port); }

  // What every session of the test connects with.
  Seams seams_;
  quorvia::testing::TestCA ca_;
  quorvia::testing::ScopedCertFile certFile_{ca_.certFile()};
  std::unique_ptr<RelayDouble> relay_;
};

TEST_F(SessionTest, ConnectSaysHelloAndHoldsTheActiveRole) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    EXPECT_TRUE(s.value->Active());

    auto ups = relay_->upgrades();
    EXPECT_EQ(ups.size(), 1u);
    if (ups.empty()) co_return;
    EXPECT_EQ(ups[0].target, "/v1/connector");
    EXPECT_EQ(ups[0].headers["authorization"], "Bearer " + kCredential);
    EXPECT_EQ(ups[0].headers["host"], std::string(settings::kPool01Host) + ":9441");
    EXPECT_EQ(ups[0].headers.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(ups[0].headers.count("sec-websocket-extensions"), 0u);

    auto got = relay_->received();
    EXPECT_GE(got.size(), 2u);
    if (got.size() < 2) co_return;
    EXPECT_EQ(got[0].text, R"({"config_version":4,"connector_id":")" + kInstallation +
                               R"(","instance_id":")" + std::string(32, 'a') +
                               R"(","pool_id":"pool01","site_id":")" + std::string(32, 'b') +
                               R"(","type":"hello"})");
    EXPECT_EQ(got[1].type, "heartbeat");
    EXPECT_TRUE(validStreamID(got[1].nonce)) << got[1].nonce;
    EXPECT_EQ(got[1].text, R"({"nonce":")" + got[1].nonce + R"(","type":"heartbeat"})");
    for (const auto& in : got) EXPECT_FALSE(in.binary);
    EXPECT_TRUE(validStreamID(s.value->prefix() + std::string(32, '0')));

    // Close ends at once without a close frame; a second Close succeeds and changes nothing.
    EXPECT_TRUE(s.value->Close().ok());
    EXPECT_TRUE(s.value->Done().done());
    EXPECT_FALSE(s.value->Active());
    EXPECT_TRUE(s.value->Close().ok());
    EXPECT_TRUE(co_await ended(s.value, 2000ms));
    EXPECT_EQ(relay_->closeCodes(), std::vector<int>{0});
    // Nothing of the session runs once Shutdown has returned.
    EXPECT_FALSE(co_await s.value->Shutdown(ctx));
    EXPECT_EQ(s.value->census(), Census{});
  });
}

TEST_F(SessionTest, StandbyStaysConnectedAndKeepsHeartbeating) {
  seams_.timing.heartbeat = 150ms;
  relay_->answerHeartbeats(
      [](const std::string& nonce, int) { return std::vector<Outgoing>{{standbyFrame(nonce)}}; });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    EXPECT_FALSE(s.value->Active());
    // A wall clock set back does not matter while standby.
    seams_.clock->shift(0ns, -10ms);
    EXPECT_TRUE(co_await eventually([&] { return relay_->heartbeats() >= 4; }, 3000ms));
    EXPECT_FALSE(s.value->Done().done());
    EXPECT_FALSE(s.value->Active());
    EXPECT_TRUE(relay_->closeCodes().empty());
  });
}

// The first heartbeat's answer decides connect: each of these breaks a rule, so connect fails
// with errClosed and the connection is dropped.
TEST_F(SessionTest, ConnectFailsWhenTheFirstAnswerBreaksARule) {
  struct Case {
    const char* name;
    std::function<std::vector<Outgoing>(const std::string& nonce)> answer;
    int closeCode = 0;  // what the connector sends when it ends the connection
  };
  const std::string id(64, 'd');
  const Case cases[] = {
      {"heartbeat_ms 4999",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "active", 1, 15000, 4999)}}; }},
      {"heartbeat_ms 5001",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "active", 1, 15000, 5001)}}; }},
      {"ttl above 30000",
       [](auto& n) { return std::vector<Outgoing>{{activeFrame(n, 1, 30001)}}; }},
      {"ttl below 0",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "standby", 0, -1)}}; }},
      {"negative generation",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "standby", -1, 0)}}; }},
      {"active ttl 2000", [](auto& n) { return std::vector<Outgoing>{{activeFrame(n, 1, 2000)}}; }},
      {"active generation 0",
       [](auto& n) { return std::vector<Outgoing>{{activeFrame(n, 0, 15000)}}; }},
      {"standby generation 1",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "standby", 1, 0)}}; }},
      {"standby ttl 1",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "standby", 0, 1)}}; }},
      {"unknown role",
       [](auto& n) { return std::vector<Outgoing>{{roleFrame(n, "Active", 1, 15000)}}; }},
      {"foreign nonce",
       [](auto&) { return std::vector<Outgoing>{{activeFrame(std::string(64, '1'))}}; }},
      {"role with an extra key",
       [](auto& n) {
         auto f = activeFrame(n);
         f.insert(f.size() - 1, R"(,"id":"x")");
         return std::vector<Outgoing>{{f}};
       }},
      {"binary role frame",
       [](auto& n) {
         return std::vector<Outgoing>{{activeFrame(n), true}};
       }},
      {"heartbeat echoed",
       [](auto& n) {
         return std::vector<Outgoing>{{R"({"type":"heartbeat","nonce":")" + n + "\"}"}};
       }},
      {"not json", [](auto&) { return std::vector<Outgoing>{{"role"}}; }},
      {"open before the answer",
       [id](auto& n) {
         return std::vector<Outgoing>{
             {R"({"type":"open","id":")" + id + R"(","target":"meter","port":502})"},
             {activeFrame(n)}};
       }},
      {"close frame instead of an answer",
       [](auto&) {
         Outgoing close;
         close.close = true;
         return std::vector<Outgoing>{close};
       },
       1001},
      {"message over the limit",
       [](auto& n) {
         auto f = activeFrame(n);
         f.append(kMaxFrameBytes + 1 - f.size(), ' ');
         return std::vector<Outgoing>{{f}};
       },
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
    relay_->answerHeartbeats([&c](const std::string& nonce, int) { return c.answer(nonce); });
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_TRUE(s.err.closed()) << s.err.message();
      EXPECT_TRUE(co_await eventually([&] { return !relay_->closeCodes().empty(); }, 3000ms));
      EXPECT_EQ(relay_->closeCodes(), std::vector<int>{c.closeCode});
    });
  }
}

TEST_F(SessionTest, AMessageOfExactlyTheLimitIsAccepted) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    // A frame for an identifier that is not registered is ignored; padded to the limit.
    std::string f = R"({"type":"end","id":")" + std::string(64, 'd') + "\"}";
    f.append(kMaxFrameBytes - f.size(), ' ');
    EXPECT_TRUE(relay_->send({f}));
    co_await sleepFor(300ms);
    EXPECT_FALSE(s.value->Done().done());
    EXPECT_TRUE(s.value->Active());
  });
}

// Once connected, every violation ends the session.
TEST_F(SessionTest, AViolationEndsAnEstablishedSession) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& lastNonce)> frame;
    bool binary = false;
  };
  const std::string id(64, 'd');
  const Case cases[] = {
      {"role frame with no heartbeat pending", [](auto& n) { return activeFrame(n); }},
      {"malformed stream identifier",
       [](auto&) { return R"({"type":"end","id":")" + std::string(63, 'd') + "\"}"; }},
      {"upper-case stream identifier",
       [](auto&) { return R"({"type":"end","id":")" + std::string(64, 'D') + "\"}"; }},
      {"data frame with a malformed stream identifier",
       [](auto&) {
         return R"({"type":"data","id":")" + std::string(63, 'd') + R"(","data":"AA=="})";
       }},
      {"key set mismatch", [id](auto&) { return R"({"type":"end","id":")" + id + R"(","x":1})"; }},
      {"binary frame", [id](auto&) { return R"({"type":"end","id":")" + id + "\"}"; }, true},
      {"hello from the relay", [](auto&) { return std::string(R"({"type":"hello"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      auto beats = relay_->received("heartbeat");
      EXPECT_TRUE(relay_->send({c.frame(beats.back().nonce), c.binary}));
      EXPECT_TRUE(co_await ended(s.value, 2000ms));
      EXPECT_FALSE(s.value->Active());
    });
  }
}

TEST_F(SessionTest, ARepeatedRoleFrameEndsTheSession) {
  relay_->answerHeartbeats([](const std::string& nonce, int) {
    return std::vector<Outgoing>{{activeFrame(nonce)}, {activeFrame(nonce), false, 50ms}};
  });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_TRUE(co_await ended(s.value, 2000ms));
  });
}

TEST_F(SessionTest, AGrantJustAboveTheMarginLapsesAtOnce) {
  relay_->answerHeartbeats([](const std::string& nonce, int) {
    return std::vector<Outgoing>{{activeFrame(nonce, 1, 2001)}};
  });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    // The deadline lay 1 ms after the heartbeat was sent: past it the session is no longer
    // active, and the watchdog ends it on its next tick.
    co_await sleepFor(5ms);
    EXPECT_FALSE(s.value->Active());
    EXPECT_TRUE(co_await ended(s.value, 1000ms));
  });
}

TEST_F(SessionTest, RenewedGrantsKeepTheSessionActiveAndALapsingOneEndsIt) {
  seams_.timing.heartbeat = 200ms;
  // 2500 ms leaves 500 ms after the margin: renewed every 200 ms it never lapses, until the
  // relay stops answering after the eighth heartbeat.
  relay_->answerHeartbeats([](const std::string& nonce, int n) {
    if (n >= 8) return std::vector<Outgoing>{};
    return std::vector<Outgoing>{{activeFrame(nonce, 1, 2500)}};
  });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    int activeChecks = 0;
    while (relay_->heartbeats() < 8 && activeChecks < 400) {
      EXPECT_TRUE(s.value->Active());
      ++activeChecks;
      co_await sleepFor(10ms);
    }
    EXPECT_TRUE(co_await eventually([&] { return s.value->Done().done(); }, 1500ms));
    // The heartbeat waits up to 8 s for its answer, so the lapse, not the heartbeat, ended it.
    EXPECT_EQ(relay_->heartbeats(), 9);
  });
}

TEST_F(SessionTest, GenerationChangesKeepTheSessionAndFollowTheRole) {
  seams_.timing.heartbeat = 100ms;
  relay_->answerHeartbeats([](const std::string& nonce, int n) {
    if (n < 3) return std::vector<Outgoing>{{activeFrame(nonce, 1)}};
    if (n < 6) return std::vector<Outgoing>{{activeFrame(nonce, 2)}};
    if (n < 9) return std::vector<Outgoing>{{standbyFrame(nonce)}};
    return std::vector<Outgoing>{{activeFrame(nonce, 3)}};
  });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_TRUE(s.value->Active());
    EXPECT_TRUE(co_await eventually([&] { return relay_->heartbeats() >= 7; }, 3000ms));
    co_await sleepFor(30ms);
    EXPECT_FALSE(s.value->Active());
    EXPECT_TRUE(co_await eventually([&] { return s.value->Active(); }, 3000ms));
    EXPECT_FALSE(s.value->Done().done());
  });
}

TEST_F(SessionTest, ClockChecksEndAnActiveSession) {
  struct Case {
    const char* name;
    Clock::duration mono;
    std::chrono::nanoseconds wall;
  };
  const Case cases[] = {
      {"wall clock set back past the last test", 0ns, -200ms},
      // Over the second by a tenth: the machine's own clocks may step against each other by
      // a millisecond or so while the test runs, and that must not decide it.
      {"wall clock ahead of monotonic by 1.1 s", 0ns, 1100ms},
      {"monotonic ahead of wall clock by 1.1 s", 1100ms, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      co_await sleepFor(150ms);
      EXPECT_TRUE(s.value->Active());
      seams_.clock->shift(c.mono, c.wall);
      EXPECT_TRUE(co_await ended(s.value, 1000ms));
    });
    seams_.clock = std::make_shared<TimeSource>();
  }
  // A wall clock set back by 10 ms fails the very next validity test; a drift of 0.9 s is
  // tolerated.
  relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
  pointAt(relay_->port());
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_TRUE(s.value->Active());
    seams_.clock->shift(0ns, -10ms);
    EXPECT_FALSE(s.value->Active());
    seams_.clock->shift(0ns, 910ms);
    co_await sleepFor(300ms);
    EXPECT_TRUE(s.value->Active());
    EXPECT_FALSE(s.value->Done().done());
  });
}

TEST_F(SessionTest, TheBindingExpiringEndsAnActiveSession) {
  relay_->answerHeartbeats([](const std::string& nonce, int) {
    return std::vector<Outgoing>{{activeFrame(nonce, 1, 30000)}};
  });
  auto p = binding();
  auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  p.ValidUntil = static_cast<double>(nowSeconds + 2);
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx, p);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (!s.ok()) co_return;
    EXPECT_TRUE(s.value->Active());
    EXPECT_TRUE(co_await eventually([&] { return s.value->Done().done(); }, 3000ms));
    // It ended as the last valid second ran out, within the watchdog's period.
    auto endedAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(endedAt, p.ValidUntil - 0.01);
    EXPECT_LT(endedAt, p.ValidUntil + 0.3);
  });
}

TEST_F(SessionTest, EndingTheCallersContextEndsTheSession) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto mine = ctx.withCancel();
    auto s = co_await open(mine);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    mine.cancel();
    EXPECT_TRUE(s.value->Done().done());
    EXPECT_TRUE(co_await ended(s.value, 2000ms));
    EXPECT_FALSE(s.value->Active());
    EXPECT_TRUE(s.value->Close().ok());
  });
}

TEST_F(SessionTest, ConnectFailsBeforeDialling) {
  run([&](Context ctx) -> asio::awaitable<void> {
    auto p = binding();
    p.Version = 0;
    auto bad = co_await open(ctx, p);
    EXPECT_EQ(bad.err.message(), "Ungültige oder abgelaufene Poolbindung");

    for (const auto& cred : {std::string(63, 'e'), std::string(65, 'e'), std::string(64, 'E'),
                             std::string(63, 'e') + "g"}) {
      auto r = co_await connect(ctx, kInstallation, cred, {}, {}, {}, binding(), seams_);
      EXPECT_TRUE(r.err.closed()) << cred;
    }
    EXPECT_EQ(relay_->connections(), 0);
  });
}

TEST_F(SessionTest, DialFailuresReportTheOneDialText) {
  struct Case {
    const char* name;
    std::function<void(SessionTest&)> arrange;
  };
  const Case cases[] = {
      {"refused upgrade",
       [](SessionTest& t) { t.relay_->setUpgrade(RelayDouble::Upgrade::refuse); }},
      {"redirect", [](SessionTest& t) { t.relay_->setUpgrade(RelayDouble::Upgrade::redirect); }},
      {"upgrade answered for another key",
       [](SessionTest& t) { t.relay_->setUpgrade(RelayDouble::Upgrade::wrongAccept); }},
      {"certificate for another host",
       [](SessionTest& t) {
         t.relay_ = std::make_unique<RelayDouble>(t.ca_, std::vector<std::string>{"other.example"});
         t.pointAt(t.relay_->port());
       }},
      {"nobody listening",
       [](SessionTest& t) {
         auto port = t.relay_->port();
         t.relay_ = std::make_unique<RelayDouble>(t.ca_, std::vector<std::string>{"x.example"});
         t.relay_.reset();
         t.pointAt(port);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
    c.arrange(*this);
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_EQ(s.err.message(), kPoolDialText);
    });
    if (relay_ && std::string(c.name) != "certificate for another host") {
      EXPECT_EQ(relay_->received().size(), 0u);
    }
  }
}

// The trust store is read for every connect; one that cannot be loaded stops it before any
// connection, with the store's own reason, as it stops the management client's requests.
TEST_F(SessionTest, AnUnloadableTrustStoreFailsTheConnectBeforeDialling) {
  const std::string missing = ca_.certFile() + ".missing";
  {
    quorvia::testing::ScopedCertFile unusable(missing);
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_EQ(s.err.message(), std::string(tls::kCertFileText) + ": " + missing);
    });
    EXPECT_EQ(relay_->connections(), 0);
  }
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok()) << s.err.message();
    if (s.ok()) s.value->Close();
  });
}

TEST_F(SessionTest, TheOpeningHandshakeAndTheFirstAnswerHaveTimeLimits) {
  seams_.timing.handshake = 300ms;
  seams_.timing.roleAnswer = 300ms;

  // A listener that accepts TCP but never speaks TLS.
  run([&](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    pointAt(silent.local_endpoint().port());
    asio::ip::tcp::socket peer(ex);
    silent.async_accept(peer, [](auto) {});
    auto started = Clock::now();
    auto s = co_await open(ctx);
    EXPECT_EQ(s.err.message(), kPoolDialText);
    EXPECT_LT(Clock::now() - started, 2s);
  });

  // A relay that never answers the first heartbeat. Its handshake gets room, so that only the
  // role answer's limit can end the connect (a loaded or emulated machine may take longer than
  // 300 ms for a TLS handshake).
  seams_.timing.handshake = 10s;
  pointAt(relay_->port());
  relay_->answerHeartbeats([](const std::string&, int) { return std::vector<Outgoing>{}; });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto started = Clock::now();
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.err.closed()) << s.err.message();
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_TRUE(co_await eventually([&] { return !relay_->closeCodes().empty(); }, 2000ms));
  });
}

}  // namespace
}  // namespace quorvia::tavrel

namespace quorvia::tavrel {
namespace {

std::string openTarget(const std::string& id) {
  return R"({"type":"open","id":")" + id + R"(","target":"meter","port":502})";
}

// Relay-opened streams: the identifier rules are checked before anything else. These sessions
// have no target callback, so an admitted "open" is answered with "close" and the session goes on.
TEST_F(SessionTest, RelayOpensFollowTheIdentifierRules) {
  const std::string relayPrefix(32, '7');
  auto seq = [](int n) {
    std::string s = std::to_string(n);
    return std::string(32 - s.size(), '0') + s;
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& ownPrefix)> secondID;
    bool sessionSurvives;
  };
  const Case cases[] = {
      {"higher sequence", [&](auto&) { return relayPrefix + seq(3); }, true},
      {"same sequence", [&](auto&) { return relayPrefix + seq(2); }, false},
      {"lower sequence", [&](auto&) { return relayPrefix + seq(1); }, false},
      {"another relay prefix", [&](auto&) { return std::string(32, '8') + seq(3); }, false},
      {"the connector's own prefix", [&](auto& own) { return own + seq(3); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<RelayDouble>(ca_, std::vector<std::string>{settings::kPool01Host});
    pointAt(relay_->port());
    run([&](Context ctx) -> asio::awaitable<void> {
      auto s = co_await open(ctx);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      const std::string first = relayPrefix + seq(2);
      EXPECT_TRUE(relay_->send({openTarget(first)}));
      EXPECT_TRUE(
          co_await eventually([&] { return relay_->received("close").size() == 1; }, 2000ms));
      EXPECT_EQ(relay_->received("close").at(0).id, first);

      EXPECT_TRUE(relay_->send({openTarget(c.secondID(s.value->prefix()))}));
      if (c.sessionSurvives) {
        EXPECT_TRUE(
            co_await eventually([&] { return relay_->received("close").size() == 2; }, 2000ms));
        EXPECT_FALSE(s.value->Done().done());
      } else {
        EXPECT_TRUE(co_await ended(s.value, 2000ms));
        EXPECT_EQ(relay_->received("close").size(), 1u);
      }
    });
  }
}

TEST_F(SessionTest, ARelayOpenWhileStandbyEndsTheSession) {
  relay_->answerHeartbeats(
      [](const std::string& nonce, int) { return std::vector<Outgoing>{{standbyFrame(nonce)}}; });
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_TRUE(relay_->send({openTarget(std::string(32, '7') + std::string(31, '0') + "1")}));
    EXPECT_TRUE(co_await ended(s.value, 2000ms));
    EXPECT_TRUE(relay_->received("close").empty());
  });
}

TEST_F(SessionTest, StreamFramesForUnknownIdentifiersAreIgnored) {
  const std::string id(64, '5');
  run([&](Context ctx) -> asio::awaitable<void> {
    auto s = co_await open(ctx);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    for (const std::string& f :
         {R"({"type":"ready","id":")" + id + "\"}",
          R"({"type":"data","id":")" + id + R"(","data":"AA=="})",
          // Not even decoded: it belongs to no stream.
          R"({"type":"data","id":")" + id + R"(","data":"!!"})",
          R"({"type":"window","id":")" + id + R"(","credit":0})",
          R"({"type":"end","id":")" + id + "\"}", R"({"type":"close","id":")" + id + "\"}"}) {
      EXPECT_TRUE(relay_->send({f}));
    }
    co_await sleepFor(300ms);
    EXPECT_FALSE(s.value->Done().done());
    EXPECT_TRUE(s.value->Active());
    EXPECT_EQ(relay_->received().size(), 2u);  // hello and the first heartbeat
  });
}

}  // namespace
}  // namespace quorvia::tavrel
