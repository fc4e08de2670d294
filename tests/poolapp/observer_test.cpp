/*
 * Records each view the controller reports and checks what it says about sessions: their phase,
 * how they ended and why. A Recorder is handed over in the options, a site runs the controller
 * against the doubles, and the script waits for a phase before it disturbs something. Views are
 * kept in order of arrival, so a test can look for a passing state that the latest view no longer
 * shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/poolapp/harness.hpp"

// What an observer of the controller learns, against the same real pieces as the controller's
// own tests: the relay double over TLS, the management double, a site network in a namespace.
namespace quorvia::poolapp::test {
namespace {

using quorvia::testing::Answer;
using quorvia::testing::eventually;
using quorvia::testing::Outgoing;

class Observed : public Site {};

// Stores a copy of each view, since the reference is good for the call alone. last needs at least
// one view; sessionIs checks that before using it.
struct Recorder : Observer {
  void Changed(const View& now) override { views.push_back(now); }
  std::vector<View> views;
  const View& last() const { return views.back(); }
};

// The test keeps its own pointer to the recorder, so it can read the views while the controller
// writes to them.
Options observedBy(std::shared_ptr<Recorder> r) {
  Options o;
  o.observer = std::move(r);
  return o;
}

// False while nothing has been reported yet, which lets a wait begin before the first view.
bool sessionIs(const Recorder& r, SessionPhase phase) {
  return !r.views.empty() && r.last().session == phase;
}

// Each way a session ends reaches the observer as its kind and reason, in the view that no
// longer has the session.
TEST_F(Observed, SessionEndsAreToldByKind) {
  // The rule break and lost cases share this text, so it is the kind that tells them apart; the
  // closed cases bring their own reasons.
  const std::string closedText = errClosed.message();
  struct Case {
    const char* name;
    std::function<void(Env&)> end;
    SessionEnd want;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"relay sends no frame", [](Env& env) { env.relay->send(Outgoing{"not json"}); },
       SessionEnd::ruleBreak, closedText},
      {"relay sends a binary message",
       [](Env& env) {
         // The content would be valid JSON as text; the binary flag alone makes it a rule break.
         Outgoing m{"{}"};
         m.binary = true;
         env.relay->send(m);
       },
       SessionEnd::ruleBreak, closedText},
      {"relay drops the connection", [](Env& env) { env.relay->dropConnection(); },
       SessionEnd::lost, closedText},
      {"relay closes in order",
       [](Env& env) {
         // Even an orderly close by the relay counts as lost: closed is kept for endings the
         // controller decides on.
         Outgoing m;
         m.close = true;
         env.relay->send(m);
       },
       SessionEnd::lost, closedText},
      {"binding changes",
       [](Env& env) {
         // The default binding has version 3, so version 4 makes it a different binding at the
         // next poll.
         Binding changed;
         changed.version = 4;
         env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", changed)));
       },
       SessionEnd::closed, kEndBindingText},
      {"pairing withdrawn",
       [](Env& env) { env.management->answer("/api/device/profile", Answer::json("{}", 403)); },
       SessionEnd::closed, kEndUnpairedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    Options options = observedBy(recorder);
    // The last two cases take effect through a poll, which must happen within the 3 s wait below.
    options.pollInterval = 1s;
    run(
        options,
        [](Env& env) {
          env.management->answer("/api/device/profile",
                                 Answer::json(statusJSON("ready", Binding{})));
        },
        [&](Env& env) -> asio::awaitable<void> {
          CO_REQUIRE(
              co_await eventually([&] { return sessionIs(*recorder, SessionPhase::active); }, 3s));
          EXPECT_EQ(recorder->last().ended, SessionEnd::none);
          // Stops here when there is no approval, because the next line dereferences it.
          CO_REQUIRE(recorder->last().approved.has_value());
          EXPECT_EQ(recorder->last().approved->CIDR, "192.168.1.0/24");
          // Views from before the session also have phase none, so the search must start after the
          // ones already seen.
          const std::size_t before = recorder->views.size();
          c.end(env);
          CO_REQUIRE(co_await eventually(
              [&] {
                // Searches the new views instead of asking for the last one: a fresh session may
                // already have begun by the time the condition is checked.
                for (std::size_t i = before; i < recorder->views.size(); ++i) {
                  if (recorder->views[i].session == SessionPhase::none) return true;
                }
                return false;
              },
              3s));
          for (std::size_t i = before; i < recorder->views.size(); ++i) {
            const View& v = recorder->views[i];
            if (v.session != SessionPhase::none) continue;
            EXPECT_EQ(v.ended, c.want);
            EXPECT_EQ(v.endReason, c.reason);
            // Judges the first view without a session and no later one, as that is the view that
            // must carry the kind and reason.
            break;
          }
        });
  }
}

// The first view comes as Run starts; a standby grant shows as standby, and the network watch
// drops the approval and closes the session for its own reason.
TEST_F(Observed, StartStandbyAndWithdrawnNetwork) {
  auto recorder = std::make_shared<Recorder>();
  run(
      observedBy(recorder),
      [](Env& env) {
        env.management->answer("/api/device/profile", Answer::json(statusJSON("ready", Binding{})));
        // Answers each heartbeat with a standby frame for its nonce, so the session settles in
        // standby and does not become active.
        env.relay->answerHeartbeats([](const std::string& nonce, int) {
          return std::vector<Outgoing>{{quorvia::testing::standbyFrame(nonce)}};
        });
      },
      [&](Env&) -> asio::awaitable<void> {
        // No wait comes before this: the first view must already be there when the script starts.
        CO_REQUIRE(!recorder->views.empty());
        EXPECT_EQ(recorder->views[0].message, kUnpairedText);
        EXPECT_EQ(recorder->views[0].state, "unpaired");
        EXPECT_EQ(recorder->views[0].session, SessionPhase::none);
        CO_REQUIRE(
            co_await eventually([&] { return sessionIs(*recorder, SessionPhase::standby); }, 3s));
        // Neighbouring views must differ, so the observer is told of changes and not of every
        // pass.
        for (std::size_t i = 1; i < recorder->views.size(); ++i) {
          EXPECT_FALSE(recorder->views[i] == recorder->views[i - 1]) << "view " << i << " repeated";
        }
        // Takes away the address that the approved network rests on; nothing is sent by the relay
        // or the management double to cause the end.
        CO_REQUIRE(site_->ip("addr del 192.168.1.23/24 dev eth0"));
        CO_REQUIRE(
            co_await eventually([&] { return sessionIs(*recorder, SessionPhase::none); }, 3s));
        EXPECT_FALSE(recorder->last().approved.has_value());
        EXPECT_EQ(recorder->last().ended, SessionEnd::closed);
        EXPECT_EQ(recorder->last().endReason, kEndNetworkText);
      });
}

}  // namespace
}  // namespace quorvia::poolapp::test
