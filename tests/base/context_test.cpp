/*
 * Checks how an end, by cancel or by deadline, travels down a tree of contexts, and how callbacks,
 * coroutines and bound asio operations learn of it. The contexts all derive from one background
 * root tied to the fixture's io_context. An explicit cancel is visible at once, without running
 * the loop, whereas expiry after a delay and resumed coroutines are observed only after drain()
 * has run it.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace std::chrono_literals;

namespace quorvia {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Built from io's executor, so it must stay declared after io: members are initialised in
  // declaration order and destroyed in reverse.
  Context root = Context::background(io.get_executor());

  // Runs the loop until idle, bounded so a fault cannot hang the suite.
  void drain(std::chrono::milliseconds limit = 2s) {
    io.run_for(limit);
    // An io_context that ran out of work stays stopped, and without restart() a later drain would
    // return without running any handler.
    io.restart();
  }
};

TEST_F(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  Context a = root.withCancel();
  Context b = a.withCancel();
  Context c = b.withTimeout(1h);
  Context sibling = root.withCancel();
  a.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  for (const Context* ctx : {&a, &b, &c}) {
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(ctx->err().message(), kContextCanceled);
  }
  a.cancel();  // a second cancel changes nothing
  EXPECT_EQ(a.err().message(), kContextCanceled);
  ASSERT_NE(a.err().contextEnded(), nullptr);
  EXPECT_FALSE(a.err().contextEnded()->deadline);
  EXPECT_FALSE(a.deadlineExceeded());
}

TEST_F(ContextTest, DeadlineEndsContextAndChildrenWithDeadlineError) {
  Context t = root.withTimeout(20ms);
  Context child = t.withCancel();
  EXPECT_FALSE(t.done());
  drain(500ms);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.deadlineExceeded());
  EXPECT_TRUE(child.deadlineExceeded());
  // Recognised by kind: callers never compare the text.
  ASSERT_NE(child.err().contextEnded(), nullptr);
  EXPECT_TRUE(child.err().contextEnded()->deadline);
  EXPECT_FALSE(root.done());
}

TEST_F(ContextTest, ChildKeepsTheEarlierOfTheTwoDeadlines) {
  auto now = Clock::now();
  Context parent = root.withDeadline(now + 1h);
  // The parent ends at now + 1h, so a wish for now + 2h is cut to 1h, while now + 1min is earlier
  // and is kept.
  EXPECT_EQ(parent.withDeadline(now + 2h).deadline(), now + 1h);
  EXPECT_EQ(parent.withDeadline(now + 1min).deadline(), now + 1min);
  EXPECT_FALSE(root.deadline().has_value());
  // A deadline already in the past ends the context while it is being created: no drain() runs
  // before the check.
  Context past = root.withDeadline(now - 1s);
  EXPECT_TRUE(past.deadlineExceeded());
}

TEST_F(ContextTest, DerivingFromAnEndedContextGivesAnEndedChild) {
  Context a = root.withCancel();
  a.cancel();
  EXPECT_EQ(a.withTimeout(1h).err().message(), kContextCanceled);
}

TEST_F(ContextTest, OnDoneRunsOnceAndStopsWithItsSubscription) {
  Context a = root.withCancel();
  int fired = 0, dropped = 0;
  auto keep = a.onDone([&] { ++fired; });
  {
    // The subscription owns the registration, so leaving this block removes the callback before
    // the cancel.
    auto gone = a.onDone([&] { ++dropped; });
  }
  a.cancel();
  a.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = a.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // an ended context calls back at once
}

TEST_F(ContextTest, CancelOnAbortsABoundOperation) {
  Context ctx = root.withTimeout(30ms);
  boost::system::error_code got;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One hour outlasts the 2 s drain, so the wait can finish in time only through ctx ending
        // after 30 ms. as_tuple hands the error code back as a value instead of throwing it.
        asio::steady_timer timer(io, 1h);
        CancelOn cancel(ctx);
        auto [ec] = co_await timer.async_wait(cancel.bind(asio::as_tuple(asio::use_awaitable)));
        got = ec;
        finished = true;
      },
      asio::detached);
  drain(2s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, asio::error::operation_aborted);
}

TEST_F(ContextTest, WaitCompletesWhenTheContextEnds) {
  Context ctx = root.withCancel();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx.wait();
        woke = true;
      },
      asio::detached);
  // The delay lets the coroutine reach wait() and suspend first, so the test covers waking a
  // waiter rather than finding the context already ended.
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { ctx.cancel(); });
  drain(2s);
  EXPECT_TRUE(woke);
}

TEST_F(ContextTest, DroppedChildDoesNotKeepItselfRegistered) {
  for (int i = 0; i < 1000; ++i) {
    Context child = root.withTimeout(1h);
  }
  // Child timers were cancelled with their contexts; the loop has nothing left to run.
  drain(100ms);
  int fired = 0;
  auto sub = root.onDone([&] { ++fired; });
  root.cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace quorvia
