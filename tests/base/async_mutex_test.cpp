#include "internal/base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

using namespace std::chrono_literals;

namespace quorvia {
namespace {

class AsyncMutexTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Context root = Context::background(io.get_executor());
  AsyncMutex mu;
  std::string trace;

  // Takes the mutex, then holds it across a real wait, as a polling cycle does.
  void spawnHolder(char name, std::chrono::milliseconds hold, Context ctx) {
    asio::co_spawn(
        io,
        [this, name, hold, ctx]() -> asio::awaitable<void> {
          auto g = co_await mu.lock(ctx);
          if (!g.ok()) {
            trace += std::string("!") + name;
            co_return;
          }
          trace += std::string("+") + name;
          asio::steady_timer t(io, hold);
          co_await t.async_wait(asio::use_awaitable);
          trace += std::string("-") + name;
        },
        asio::detached);
  }
};

// A waiter whose coroutine frame goes away with its event loop, before or after the mutex was
// handed to it, must leave nothing behind that a later unlock would touch.
TEST(AsyncMutexTeardown, WaitersDestroyedWithTheirLoopLeaveTheQueue) {
  for (bool grantedFirst : {false, true}) {
    SCOPED_TRACE(grantedFirst ? "granted, then destroyed" : "destroyed while waiting");
    AsyncMutex mu;
    auto held = mu.tryLock();
    ASSERT_TRUE(held.owns());
    {
      asio::io_context loop;
      Context ctx = Context::background(loop.get_executor());
      bool took = false;
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            auto g = co_await mu.lock(ctx);
            took = g.ok();
          },
          asio::detached);
      loop.poll();                       // the waiter is queued and suspended
      if (grantedFirst) held.release();  // handed over; the frame is not resumed yet
      EXPECT_FALSE(took);
    }  // the loop and the suspended frame are gone
    held.release();
    EXPECT_FALSE(mu.locked()) << "the mutex went to a waiter that no longer exists";
    EXPECT_TRUE(mu.tryLock().owns());
  }
}

TEST_F(AsyncMutexTest, HoldersDoNotOverlapAndAreServedInArrivalOrder) {
  spawnHolder('a', 20ms, root);
  spawnHolder('b', 5ms, root);
  spawnHolder('c', 5ms, root);
  io.run_for(2s);
  EXPECT_EQ(trace, "+a-a+b-b+c-c");
  EXPECT_FALSE(mu.locked());
}

TEST_F(AsyncMutexTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  Context shortCtx = root.withTimeout(5ms);
  spawnHolder('a', 30ms, root);
  spawnHolder('b', 5ms, shortCtx);
  spawnHolder('c', 5ms, root);
  io.run_for(2s);
  EXPECT_EQ(trace, "+a!b-a+c-c");
  EXPECT_FALSE(mu.locked());
}

TEST_F(AsyncMutexTest, TryLockAndEndedContext) {
  auto g = mu.tryLock();
  EXPECT_TRUE(g.owns());
  EXPECT_FALSE(mu.tryLock().owns());
  g.release();
  EXPECT_FALSE(mu.locked());
  Context ended = root.withCancel();
  ended.cancel();
  spawnHolder('x', 1ms, ended);
  io.run_for(1s);
  EXPECT_EQ(trace, "!x");
}

}  // namespace
}  // namespace quorvia
