// The pieces of the long-lived modes, in process: the run context's signal watch, the parent
// watcher's ticks and the split of request targets.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "cmd/quorvia-connect/control_server.hpp"
#include "cmd/quorvia-connect/parent_watch.hpp"
#include "cmd/quorvia-connect/run_context.hpp"

namespace quorvia::connect {
namespace {

using namespace std::chrono_literals;

// The action currently installed for a signal.
void (*handlerOf(int sig))(int) {
  // Passing null as the new action makes sigaction a pure query, so looking at a handler never
  // changes it.
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// Runs the loop until `done` holds or `limit` passes.
template <class Pred>
void runUntil(asio::io_context& loop, Pred done, Clock::duration limit = 2s) {
  // The limit keeps a failing test from hanging. Nothing tells the caller which condition ended
  // the loop, so callers check their own condition afterwards.
  auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    loop.run_for(10ms);
    // run_for leaves the loop stopped once it is out of work, and a stopped loop returns at once
    // from the next run_for. Without the restart, handlers queued later would never run.
    loop.restart();
  }
}

TEST(RunContext, EitherSignalEndsItAndStopHandsTheSignalsBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    asio::io_context loop;
    {
      // Constructing the run context is what installs the handlers. The checks before the first
      // signal matter: under the default action, the kill below would end the test process itself.
      RunContext run(loop.get_executor());
      EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
      EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
      EXPECT_FALSE(run.context().done());

      ASSERT_EQ(::kill(::getpid(), sig), 0);
      runUntil(loop, [&] { return run.context().done(); });
      EXPECT_TRUE(run.context().done());

      // Until stop, a second signal is absorbed instead of ending the process.
      ASSERT_EQ(::kill(::getpid(), SIGINT + SIGTERM - sig), 0);
      // SIGINT + SIGTERM - sig is the other signal of the pair: with 2 and 15, 17 - 2 gives 15.
      // The predicate never holds, so the loop runs for the full 200 ms and has time to take that
      // signal in.
      runUntil(
          loop, [] { return false; }, 200ms);

      run.stop();
      run.stop();
      EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
      EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
    }
    // Handlers still queued when the run context was destroyed get their turn here, while the loop
    // they belong to still exists.
    loop.run_for(10ms);
  }
}

TEST(RunContext, StopEndsItOnceAndDestructionReleasesTheWatch) {
  asio::io_context loop;
  int ended = 0;
  {
    RunContext run(loop.get_executor());
    auto sub = run.context().onDone([&] { ++ended; });
    run.stop();
    run.stop();
    // The wait gives a second notification time to arrive; checking right after stop could miss
    // it.
    runUntil(
        loop, [] { return false; }, 200ms);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(run.context().done());
  }
  {
    // Left without stop: the destructor ends the watch.
    RunContext run(loop.get_executor());
    // Shows that the watch was in place, so the default actions found after the block are the
    // destructor's doing.
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
  }
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  loop.run_for(10ms);
}

// One run of the watcher against scripted parent pids. The expected value has 64 bits so that a
// case can hold a number no pid can reach.
struct WatchCase {
  const char* name;
  std::int64_t expected;
  std::vector<pid_t> parents;  // what each lookup answers; the last value repeats
  int stopsAtLookup;           // 0: never
};

TEST(ParentWatch, ComparesEveryTickFromTheFirstAndStopsOnceOnAChange) {
  constexpr auto kTick = 20ms;
  // In the last case the expected value is 4294967396. Cut to 32 bits it would be 100 and equal
  // the parent, so the comparison has to be made in the wide type.
  const std::vector<WatchCase> cases = {
      {"same parent", 100, {100}, 0},
      {"parent changes at the third tick", 100, {100, 100, 1}, 3},
      {"different at once", 100, {7}, 1},
      // An option value beyond the pid range must not match a pid by wrap-around.
      {"beyond the pid range", (std::int64_t{1} << 32) + 100, {100}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    auto ctx = Context::background(loop.get_executor());
    std::vector<Clock::duration> lookups;
    int stops = 0;
    bool ended = false;
    auto start = Clock::now();
    auto parent = [&]() -> pid_t {
      lookups.push_back(Clock::now() - start);
      // The lookup was already counted, so the first one reads index 0. With {100, 100, 1}, the
      // fourth gives min(4, 3) - 1 = 2 and repeats the 1. The list must not be empty, or the index
      // would wrap.
      return c.parents[std::min(lookups.size(), c.parents.size()) - 1];
    };
    asio::co_spawn(loop,
                   watchParent(
                       ctx, c.expected, [&] { ++stops; }, parent, kTick),
                   [&](const std::exception_ptr&) { ended = true; });
    // Five ticks' time, then the context ends.
    asio::steady_timer end(loop, 5 * kTick + kTick / 2);
    end.async_wait([&](const boost::system::error_code&) { ctx.cancel(); });
    runUntil(loop, [&] { return ended; });

    EXPECT_TRUE(ended);
    ASSERT_FALSE(lookups.empty());
    EXPECT_GE(lookups.front(), kTick);  // the first comparison waits one tick
    // Without a change, ticks at 20 to 100 ms allow five lookups; four are accepted because timers
    // may fire late.
    if (c.stopsAtLookup == 0) {
      EXPECT_EQ(stops, 0);
      EXPECT_GE(lookups.size(), 4u);
      EXPECT_LE(lookups.size(), 5u);
    } else {
      EXPECT_EQ(stops, 1);
      // The exact count shows that the watcher doesn't look again after the change.
      EXPECT_EQ(lookups.size(), static_cast<std::size_t>(c.stopsAtLookup));
    }
  }
}

TEST(ParentWatch, EndsWithoutStopAsSoonAsTheContextEnds) {
  asio::io_context loop;
  auto ctx = Context::background(loop.get_executor());
  int lookups = 0;
  int stops = 0;
  bool ended = false;
  asio::co_spawn(loop,
                 watchParent(
                     ctx, 100, [&] { ++stops; },
                     [&]() -> pid_t {
                       // The answer differs from the expected 100, so a single lookup would
                       // already lead to a stop.
                       ++lookups;
                       return 1;
                     },
                     1s),
                 [&](const std::exception_ptr&) { ended = true; });
  asio::steady_timer end(loop, 50ms);
  end.async_wait([&](const boost::system::error_code&) { ctx.cancel(); });
  auto begin = Clock::now();
  runUntil(loop, [&] { return ended; });
  EXPECT_TRUE(ended);
  // The context ends after 50 ms and the tick takes 1 s. The bound lies between them, so a watcher
  // that slept through its tick would fail here.
  EXPECT_LT(Clock::now() - begin, 500ms);  // not at the next tick
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(stops, 0);
}

TEST(ControlServer, TargetsAreSplitIntoTheDecodedPathAndTheRawQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // The split comes at the first question mark and before decoding: "/a%2Fb?x=%41&y" gives the
  // path "/a/b", while the query keeps its "%41". A plus sign stays a plus, and an absolute target
  // loses its scheme and host.
  const std::vector<Case> good = {
      {"/api/state", "/api/state", ""},
      {"/api/%73tate", "/api/state", ""},
      {"/a%2Fb?x=%41&y", "/a/b", "x=%41&y"},
      {"/?", "/", ""},
      {"/app.js?v=1?2", "/app.js", "v=1?2"},
      {"/a+b%20c", "/a+b c", ""},
      {"*", "*", ""},
      {"http://127.0.0.1:1/style.css?q", "/style.css", "q"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.target);
    auto t = splitTarget(c.target);
    ASSERT_TRUE(t.ok()) << t.err.message();
    EXPECT_EQ(t.value.path, c.path);
    EXPECT_EQ(t.value.query, c.query);
  }
  // A percent sign needs two hex digits after it, so "/api/%7" fails for being short and "/%%41"
  // for its second percent sign.
  for (std::string bad : {"/%zz", "/api/%7", "/%", "/%%41", "no-scheme", "http://[x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(splitTarget(bad).ok());
  }
}

TEST(ControlServer, LimitsAreThoseOfTheLocalControlServer) {
  auto l = controlLimits();
  EXPECT_EQ(l.readHeader, std::chrono::seconds(5));
  EXPECT_EQ(l.readRequest, std::chrono::seconds(10));
  EXPECT_EQ(l.writeResponse, std::chrono::seconds(15));
  EXPECT_EQ(l.idle, std::chrono::seconds(30));
  EXPECT_EQ(l.maxHeaderBytes, 8192u);
}

}  // namespace
}  // namespace quorvia::connect
