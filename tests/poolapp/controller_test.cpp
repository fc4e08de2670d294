/*
 * Drives the whole controller through its poll cycles and checks what it shows, what it reports
 * and when it opens or closes relay sessions. In a typical test, canned management answers are set
 * first, then a coroutine script runs beside the controller on one event loop, changes an answer,
 * an address or the pairing, and watches the state document and the doubles' counters. Poll counts
 * serve as the clock: they tell an effect of the current cycle from one of the network watch or of
 * a later cycle. The script's end cancels the run context, which has to stop the controller.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorvia/build_settings.hpp"
#include "tests/poolapp/harness.hpp"

// The controller against real pieces: the management double over HTTP on loopback, the relay
// double over TLS WebSockets, and a site network in a network namespace in which the
// controller's event loop runs.
namespace quorvia::poolapp::test {
namespace {

using quorvia::testing::activeFrame;
using quorvia::testing::Answer;
using quorvia::testing::eventually;
using quorvia::testing::Outgoing;
using quorvia::testing::sleepFor;

class Controller : public Site {};

// Gives the whole "profile" value as JSON text, so callers search it for fragments such as
// "config_version":3. With no profile the text is "null" or "missing", which then appears in the
// failure output.
std::string policyOf(const json::Value& doc) {
  return member(doc, "profile");
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The document once `pred` holds for it, or the last one read when the time is up.
asio::awaitable<json::Value> stateWhen(App& app, std::function<bool(const json::Value&)> pred,
                                       std::chrono::milliseconds limit) {
  json::Value doc;
  // Fixed once before the loop, so slow reads use up the limit and do not extend it.
  const auto end = Clock::now() + limit;
  for (;;) {
    doc = co_await stateOf(app);
    // Tested after a read, so there is at least one document even with a limit of zero. A timeout
    // returns normally too, and the caller has to check the result itself.
    if (pred(doc) || Clock::now() >= end) co_return doc;
    // Suspending hands the shared event loop back to the controller, which needs it to make
    // progress.
    co_await sleepFor(20ms);
  }
}

bool active(const json::Value& doc) {
  return member(doc, "active") == "true";
}

TEST_F(Controller, FirstCycleApprovesConnectsAndStartsTheProxy) {
  // The proxy, the counter and the opener are captured by reference and have to outlive run(), so
  // they are declared out here. Sharing the proxy also lets the script read its `closed` count
  // after the controller has shut it down.
  auto proxy = std::make_shared<FakeProxy>("http://127.0.0.1:4322/#proxy");
  int made = 0;
  std::optional<StreamOpener> opener;
  ProxyFactory factory = [&](asio::any_io_executor,
                             StreamOpener o) -> Result<std::shared_ptr<Proxy>> {
    ++made;
    // Kept for the script, which later opens streams through it just as a real proxy would.
    opener = std::move(o);
    return std::shared_ptr<Proxy>(proxy);
  };
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
        // Lets the relay accept an open for "web"; the opener further down depends on this.
        env.relay->serve("web", quorvia::testing::RelayDouble::OpenAnswer::ready);
      },
      [&](Env& env) -> asio::awaitable<void> {
        const auto start = Clock::now();
        auto doc = co_await stateWhen(*env.app, active, 3s);
        // The first cycle runs at once, not after the 5 s interval.
        EXPECT_LT(Clock::now() - start, 3s);
        // A single poll shows that approval, session and proxy all came out of the first cycle.
        EXPECT_EQ(env.polls(), 1u);
        EXPECT_EQ(member(doc, "state"), "ready");
        EXPECT_EQ(member(doc, "message"), "");
        EXPECT_EQ(member(doc, "active"), "true");
        EXPECT_EQ(member(doc, "lan_approved"), "true");
        EXPECT_EQ(member(doc, "network"), "eth0|192.168.1.0/24");
        EXPECT_EQ(member(doc, "open_url"), proxy->url);
        EXPECT_TRUE(has(policyOf(doc), R"("config_version":3)")) << policyOf(doc);
        // Counts sessions ever made, not those still open: it stays at 1 after a close and reaches
        // 2 on a reconnect. Later tests rely on this.
        EXPECT_EQ(env.relay->connections(), 1);
        auto ups = env.relay->upgrades();
        // Guards the index below. The ASSERT macros of GoogleTest expand to a plain return, which
        // a coroutine may not contain, so scripts use CO_REQUIRE.
        CO_REQUIRE(ups.size() == 1u);
        EXPECT_EQ(ups[0].headers["authorization"], "Bearer " + kCredential);
        EXPECT_EQ(made, 1);

        // The opener reaches the instance's web service through the current session.
        CO_REQUIRE(opener.has_value());
        auto opened = co_await (*opener)(env.run);
        EXPECT_TRUE(opened.ok()) << opened.err.message();
        auto opens = env.relay->received("open");
        CO_REQUIRE(opens.size() == 1u);
        EXPECT_TRUE(has(opens[0].text, R"("service":"web")")) << opens[0].text;
        if (opened.ok()) opened.value->Close();

        // Ending the run context closes the session and the proxy.
        env.run.cancel();
        // The cancel only asks for the end; the closing itself happens on later turns of the loop,
        // so both effects are waited for.
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 3s));
        EXPECT_TRUE(co_await eventually([&] { return proxy->closed == 1; }, 3s));
        // A proxy can hold its opener longer than the session lives, so a late call has to return
        // an error and not a stream.
        auto opener2 = co_await (*opener)(env.run);
        EXPECT_TRUE(opener2.err) << "a stream opened after the end";
      },
      factory);
}

// A proxy that cannot start does not cost the session: it stays active, the address is left empty,
// and the message is the fixed text instead of the factory's own error.
TEST_F(Controller, FailingProxyIsShownWhileTheSessionRuns) {
  ProxyFactory factory = [](asio::any_io_executor, StreamOpener) -> Result<std::shared_ptr<Proxy>> {
    return Error("address already in use");
  };
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
      },
      [&](Env& env) -> asio::awaitable<void> {
        auto doc = co_await stateWhen(*env.app, active, 3s);
        EXPECT_EQ(member(doc, "active"), "true");
        EXPECT_EQ(member(doc, "open_url"), "");
        EXPECT_EQ(member(doc, "message"), kProxyFailedText);
      },
      factory);
}

// Options that poll every `poll`; the network watch keeps its fixed interval.
Options polledEvery(Clock::duration poll) {
  Options o;
  o.pollInterval = poll;
  return o;
}

// Cycles that must not start a session: what they show and what they report.
TEST_F(Controller, BlockedCyclesReportOrExplainAndNeverConnect) {
  Binding targets;
  targets.targets =
      R"([{"id":"meter","alias":"10.201.0.5","address":"192.168.1.50","ports":[502]}])";
  Binding otherLAN;
  // `lan` is pasted into the JSON unchanged, so a string brings its own quotes, while the "null"
  // below has none.
  otherLAN.lan = R"("10.9.0.0/16")";
  Binding noLAN;
  noLAN.lan = "null";
  Binding ethernet;
  ethernet.ethernet = true;
  struct Case {
    const char* name;
    std::string status;
    std::optional<Answer> networkAnswer;  // present: a report is expected
    std::string message;
    std::string state;
  };
  // "report refused" uses the same binding as "another lan_cidr"; only the reply to the report
  // differs, so the changed message comes from the 409. In the last two rows nothing may be
  // reported.
  const std::vector<Case> cases = {
      {"targets listed", statusJSON("ready", targets), Answer::json(R"({"state":"ready"})"),
       kReportedText, "ready"},
      {"another lan_cidr", statusJSON("ready", otherLAN), Answer::json(R"({"state":"ready"})"),
       kReportedText, "ready"},
      {"no lan_cidr", statusJSON("ready", noLAN), Answer::json(R"({"state":"ready"})"),
       kReportedText, "ready"},
      {"report refused", statusJSON("ready", otherLAN), Answer::json("{}", 409),
       "Verwaltung verweigert Anfrage (409)", "ready"},
      {"Ethernet part", statusJSON("ready", ethernet), std::nullopt, kEthernetText, "ready"},
      {"no profile", statusJSON("pending", std::nullopt), std::nullopt, "", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 250 ms between polls the third one comes after about half a second, well inside the 5 s
    // limit below.
    run(
        polledEvery(250ms),
        [&](Env& env) {
          env.management->answer("/api/device/profile", Answer::json(c.status));
          if (c.networkAnswer) env.management->answer("/api/device/network", *c.networkAnswer);
        },
        [&](Env& env) -> asio::awaitable<void> {
          // A poll is counted when its request arrives, so at the third one two cycles have run to
          // their end. That is why at least two reports are required further down and not three:
          // the third may still be on its way.
          CO_REQUIRE(co_await eventually([&] { return env.polls() >= 3; }, 5s));
          auto doc = co_await stateOf(*env.app);
          EXPECT_EQ(member(doc, "message"), c.message);
          EXPECT_EQ(member(doc, "state"), c.state);
          EXPECT_EQ(member(doc, "lan_approved"), "false");
          EXPECT_EQ(member(doc, "active"), "false");
          EXPECT_EQ(env.relay->connections(), 0);
          std::vector<std::string> reports;
          // The double records requests to every path; only the reports matter here.
          for (const auto& r : env.management->requests()) {
            if (r.target == "/api/device/network") reports.push_back(r.body);
          }
          if (!c.networkAnswer) {
            EXPECT_TRUE(reports.empty());
            co_return;
          }
          EXPECT_GE(reports.size(), 2u) << "one report per cycle";
          CO_REQUIRE(!reports.empty());
          EXPECT_TRUE(has(reports[0], R"("lan_cidr":"192.168.1.0/24")")) << reports[0];
          EXPECT_TRUE(has(reports[0], R"("expected_version":3)")) << reports[0];
          EXPECT_FALSE(has(reports[0], "ethernet")) << reports[0];
        });
  }
}

TEST_F(Controller, UnpairedAnswerClearsTheInitialMessage) {
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(R"({"state":"unpaired"})"));
      },
      [&](Env& env) -> asio::awaitable<void> {
        // Has to come first in the script: it reads the state before any management answer has
        // been handled, when the message is still the built-in one.
        auto before = co_await stateOf(*env.app);
        EXPECT_EQ(member(before, "message"), kUnpairedText);
        // Waits for the message and not the state, since the state reads "unpaired" at the end as
        // well.
        auto doc = co_await stateWhen(
            *env.app, [](const json::Value& d) { return member(d, "message").empty(); }, 3s);
        EXPECT_EQ(member(doc, "message"), "");
        EXPECT_EQ(member(doc, "state"), "unpaired");
      });
}

// A 403 resets the pairing and ends the session; any other error keeps everything.
TEST_F(Controller, ManagementErrorsDuringASession) {
  // `closed` is the number of sessions the relay saw end, and `profile` tells whether the document
  // still shows a binding.
  struct Case {
    unsigned status;
    std::string state;
    std::string approved;
    std::string active;
    std::size_t closed;
    bool profile;
  };
  const std::vector<Case> cases = {
      {403, "unpaired", "false", "false", 1, false},
      {500, "ready", "true", "true", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    run(
        polledEvery(300ms),
        [](Env& env) {
          env.management->answer("/api/device/profile",
                                 Answer::json(statusJSON("ready", Binding{})));
        },
        [&](Env& env) -> asio::awaitable<void> {
          auto doc = co_await stateWhen(*env.app, active, 3s);
          // The error has to meet a running session; otherwise the 500 row would prove nothing
          // about keeping it.
          CO_REQUIRE(active(doc));
          env.management->answer("/api/device/profile", Answer::json("{}", c.status));
          const auto seen = env.polls();
          // Three polls after the switch mean that at least two error answers have been fully
          // handled, so the 500 row shows the session outliving repeated failures and the 403 row
          // shows that none is started again.
          CO_REQUIRE(co_await eventually([&] { return env.polls() >= seen + 3; }, 5s));
          doc = co_await stateOf(*env.app);
          EXPECT_EQ(member(doc, "message"),
                    "Verwaltung verweigert Anfrage (" + std::to_string(c.status) + ")");
          EXPECT_EQ(member(doc, "state"), c.state);
          EXPECT_EQ(member(doc, "lan_approved"), c.approved);
          EXPECT_EQ(member(doc, "active"), c.active);
          // member() gives "null" for a JSON null, so this turns the presence of a profile into a
          // bool to compare with the row.
          EXPECT_EQ(member(doc, "profile") != "null", c.profile);
          EXPECT_EQ(env.relay->closeCodes().size(), c.closed);
          EXPECT_EQ(env.relay->connections(), 1) << "no new session";
        });
  }
}

// A session that ends by itself is forgotten and started again one cycle later, even while the
// management server fails, from the stored status and approval.
TEST_F(Controller, EndedSessionIsStartedAgainDuringAnOutage) {
  run(
      polledEvery(400ms),
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
      },
      [&](Env& env) -> asio::awaitable<void> {
        CO_REQUIRE(active(co_await stateWhen(*env.app, active, 3s)));
        // From here on polls bring no binding, so whatever the second session needs must come from
        // what the controller already holds.
        env.management->answer("/api/device/profile", Answer::json("{}", 502));
        // Not a frame: the session ends.
        Outgoing garbage;
        garbage.text = "not json";
        CO_REQUIRE(env.relay->send(garbage));
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 3s));
        // The second connection is the restart; the first stays in the count although it has
        // closed.
        EXPECT_TRUE(co_await eventually([&] { return env.relay->connections() == 2; }, 3s));
        auto doc = co_await stateWhen(*env.app, active, 3s);
        EXPECT_EQ(member(doc, "active"), "true");
        // The session and the management error are shown side by side: being active again does not
        // clear the message.
        EXPECT_EQ(member(doc, "message"), "Verwaltung verweigert Anfrage (502)");
      });
}

// Any changed field of the binding closes the session in the cycle that sees it; the same
// cycle starts the next one.
TEST_F(Controller, ChangedBindingReconnectsInTheSameCycle) {
  Binding newVersion;
  newVersion.version = 4;
  // Sixty seconds later than the default: 4102444800 + 60 gives the 4102444860 expected in the
  // second row.
  Binding newValidity;
  newValidity.validUntil = kValidUntil + 60;
  struct Case {
    const char* name;
    Binding changed;
    std::string shows;
  };
  const std::vector<Case> cases = {
      {"config_version", newVersion, R"("config_version":4)"},
      {"valid_until", newValidity, R"("valid_until":4102444860)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The long interval leaves time to connect and swap the answer before the second poll, and
    // keeps a reconnect in the same cycle clearly apart from one in the next.
    run(
        polledEvery(1500ms),
        [](Env& env) {
          env.management->answer("/api/device/profile",
                                 Answer::json(statusJSON("ready", Binding{})));
        },
        [&](Env& env) -> asio::awaitable<void> {
          CO_REQUIRE(active(co_await stateWhen(*env.app, active, 3s)));
          // There is no co_await between this count and the new answer, so the controller, which
          // shares the loop, cannot start a poll in between.
          const auto seen = env.polls();
          env.management->answer("/api/device/profile",
                                 Answer::json(statusJSON("ready", c.changed)));
          CO_REQUIRE(co_await eventually([&] { return env.relay->connections() == 2; }, 5s));
          // The poll that brings the change is number seen + 1. Closing in that cycle and
          // connecting in the next would give seen + 2.
          EXPECT_EQ(env.polls(), seen + 1) << "reconnected by a later cycle";
          // Only the old session has ended; the new one is still open.
          EXPECT_EQ(env.relay->closeCodes().size(), 1u);
          auto doc = co_await stateWhen(*env.app, active, 3s);
          EXPECT_TRUE(has(policyOf(doc), c.shows)) << policyOf(doc);
          EXPECT_EQ(member(doc, "lan_approved"), "true");
        });
  }
}

// The relay answers the first heartbeat only after 1.5 s, so that connect is still waiting
// for its first role while the test changes the world.
void answerFirstRoleLate(Env& env) {
  env.relay->answerHeartbeats([](const std::string& nonce, int n) {
    std::vector<Outgoing> out;
    // The frame carries the heartbeat's nonce back. `n` counts from 0, so just the first reply is
    // held for 1500 ms and later ones go out at once.
    out.push_back(Outgoing{activeFrame(nonce), false, n == 0 ? 1500ms : 0ms});
    return out;
  });
}

// The pairing action changes the status while connect waits for the relay's first role: the
// new session is closed at once and not kept.
TEST_F(Controller, StatusChangedWhileConnectingClosesTheNewSession) {
  const std::string code(64, 'd');
  run(
      [&](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
        env.management->answer("/api/device/start",
                               Answer::json(R"({"state":"pending","code":")" + code + R"("})"));
        answerFirstRoleLate(env);
      },
      [&](Env& env) -> asio::awaitable<void> {
        // The first heartbeat marks the start of the window: the controller is now inside connect,
        // and the reply is still up to 1.5 s away. Acting earlier could change the status before
        // any connection exists.
        CO_REQUIRE(co_await eventually([&] { return env.relay->heartbeats() >= 1; }, 3s));
        // The controller passes this on to /api/device/start, whose "pending" answer replaces the
        // "ready" status that the waiting connect began with.
        auto res = co_await serve(*env.app, apiRequest(*env.app, "POST", "/api/connect"));
        EXPECT_EQ(res.result_int(), 200u) << res.body();
        // Nothing closes until the delayed role arrives, so the limit has to exceed the 1.5 s.
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 4s));
        auto doc = co_await stateOf(*env.app);
        EXPECT_EQ(member(doc, "state"), "pending");
        EXPECT_EQ(member(doc, "active"), "false");
        EXPECT_EQ(env.relay->connections(), 1);
        // At the default interval of 5 s no second poll is due yet. A count of 2 would mean that a
        // new cycle, and not the end of connect, might have closed the session.
        EXPECT_EQ(env.polls(), 1u) << "the window closed before the test saw it";
      });
}

// The network watch withdraws the approval while connect waits for the relay's first role: the
// new session is closed as soon as it is made, not kept until the next cycle.
TEST_F(Controller, ApprovalWithdrawnWhileConnectingClosesTheNewSession) {
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
        answerFirstRoleLate(env);
      },
      [&](Env& env) -> asio::awaitable<void> {
        CO_REQUIRE(co_await eventually([&] { return env.relay->heartbeats() >= 1; }, 3s));
        const auto seen = env.polls();
        // This is the only address on eth0, so the approved network disappears with it.
        CO_REQUIRE(site_->ip("addr del 192.168.1.23/24 dev eth0"));
        // The limit stays below the 5 s poll interval, so the next cycle cannot do the closing in
        // place of connect.
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 3s));
        auto doc = co_await stateOf(*env.app);
        EXPECT_EQ(member(doc, "active"), "false");
        EXPECT_EQ(member(doc, "lan_approved"), "false");
        EXPECT_EQ(env.polls(), seen) << "a later cycle, not the connect, closed the session";
      });
}

// The network watch drops approval and session within about a second, before the next cycle.
TEST_F(Controller, RemovedAddressDropsTheSessionWithinASecond) {
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
      },
      [&](Env& env) -> asio::awaitable<void> {
        CO_REQUIRE(active(co_await stateWhen(*env.app, active, 3s)));
        const auto seen = env.polls();
        const auto removed = Clock::now();
        CO_REQUIRE(site_->ip("addr del 192.168.1.23/24 dev eth0"));
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 3s));
        // The watch needs about a second, and the rest is slack for the close to reach the relay.
        // It is still far less than the 5 s until the next poll.
        EXPECT_LT(Clock::now() - removed, 1800ms);
        auto doc = co_await stateOf(*env.app);
        EXPECT_EQ(member(doc, "lan_approved"), "false");
        EXPECT_EQ(member(doc, "active"), "false");
        // Without an address the interface offers no network to choose, so the list is empty and
        // not just unapproved.
        EXPECT_EQ(member(doc, "networks"), "[]");
        EXPECT_EQ(env.polls(), seen) << "a cycle, not the watch, dropped the session";
      });
}

// A stream that the relay opens is dialled from the site interface through the approval: it
// reaches a device inside the approved network, and nothing outside it.
TEST_F(Controller, RelayOpenedStreamsDialThroughTheApproval) {
  // p0 is the far end of the cable to eth0, so this address makes the other namespace a device on
  // the site's own network.
  ASSERT_TRUE(device_->ip("addr add 192.168.1.50/24 dev p0"));
  // Outside run() so that it is still there for the final check.
  std::string got;
  run(
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
      },
      [&](Env& env) -> asio::awaitable<void> {
        asio::ip::tcp::acceptor meter(*env.io);
        // A socket belongs to the namespace it was created in, whichever thread or loop uses it
        // later. Taking it from `device_` makes this acceptor listen on the device although the
        // loop runs in the site; opening it the usual way would listen on the site itself.
        meter.assign(asio::ip::tcp::v4(), device_->socket(AF_INET, SOCK_STREAM));
        meter.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 502));
        meter.listen();
        CO_REQUIRE(active(co_await stateWhen(*env.app, active, 3s)));

        const auto id = env.relay->openNetwork("192.168.1.50", 502, "tcp");
        // as_tuple returns the error code as a value; a plain use_awaitable would throw out of the
        // script.
        auto [aec, device] = co_await meter.async_accept(asio::as_tuple(asio::use_awaitable));
        CO_REQUIRE(!aec);
        // The device sees the site's eth0 address, which shows that the dial left through that
        // interface.
        EXPECT_EQ(device.remote_endpoint().address().to_string(), "192.168.1.23");
        // The device can have accepted before the relay hears of it, so readiness is awaited
        // before anything is written.
        EXPECT_TRUE(co_await eventually(
            [&] {
              auto st = env.relay->stream(id);
              return st && st->ready;
            },
            3s));
        env.relay->write(id, "ping");
        // Exactly as long as "ping": async_read returns once the buffer is full, so a larger one
        // would wait for bytes that never come.
        std::array<char, 4> buf{};
        auto [rec, n] = co_await asio::async_read(device, asio::buffer(buf),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(rec);
        got.assign(buf.data(), n);

        const auto outside = env.relay->openNetwork("10.9.0.5", 502, "tcp");
        EXPECT_TRUE(co_await eventually(
            [&] {
              auto st = env.relay->stream(outside);
              return st && st->connectorClosed;
            },
            3s));
        EXPECT_FALSE(env.relay->stream(outside)->ready);
      });
  EXPECT_EQ(got, "ping");
}

// Selecting a network drops session and approval at once; the next cycle approves anew. The
// proxy stays, made once, and shows no address while there is no session.
TEST_F(Controller, SelectingANetworkReconnectsFromTheNextCycle) {
  auto proxy = std::make_shared<FakeProxy>("http://127.0.0.1:4322/#proxy");
  int made = 0;
  ProxyFactory factory = [&](asio::any_io_executor,
                             StreamOpener) -> Result<std::shared_ptr<Proxy>> {
    ++made;
    return std::shared_ptr<Proxy>(proxy);
  };
  // At 600 ms the next cycle leaves room to read the state while approval and session are still
  // gone, yet the reconnect comes soon after.
  run(
      polledEvery(600ms),
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
      },
      [&](Env& env) -> asio::awaitable<void> {
        CO_REQUIRE(active(co_await stateWhen(*env.app, active, 3s)));
        // Selects the network that is already in use: even an unchanged choice drops the session
        // and asks for a fresh approval.
        auto res = co_await serve(*env.app, apiRequest(*env.app, "POST", "/api/select-network",
                                                       R"({"network":"eth0|192.168.1.0/24"})"));
        EXPECT_EQ(res.result_int(), 200u);
        // Read straight after the reply, before the next cycle can approve again.
        auto doc = co_await stateOf(*env.app);
        EXPECT_EQ(member(doc, "lan_approved"), "false");
        EXPECT_EQ(member(doc, "active"), "false");
        EXPECT_EQ(member(doc, "open_url"), "");
        // The choice itself survives; only what was built on it is dropped.
        EXPECT_EQ(member(doc, "network"), "eth0|192.168.1.0/24");
        EXPECT_TRUE(co_await eventually([&] { return env.relay->closeCodes().size() == 1; }, 2s));
        EXPECT_TRUE(co_await eventually([&] { return env.relay->connections() == 2; }, 3s));
        doc = co_await stateWhen(*env.app, active, 3s);
        EXPECT_EQ(member(doc, "lan_approved"), "true");
        EXPECT_EQ(member(doc, "open_url"), proxy->url);
        // Two sessions, one proxy: the factory is not called again on the reconnect.
        EXPECT_EQ(made, 1);
      },
      factory);
}

}  // namespace
}  // namespace quorvia::poolapp::test
