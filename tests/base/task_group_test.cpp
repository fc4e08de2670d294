#include "internal/base/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/emulation.hpp"

using namespace std::chrono_literals;
using quorvia::testing::scaledForEmulation;

namespace quorvia {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A task that sleeps, or waits for ctx to end, and then notes its name.
asio::awaitable<void> sleeper(Context ctx, Clock::duration d, std::string& trace, char name) {
  asio::steady_timer t(ctx.executor(), d);
  auto stop = ctx.onDone([&t] { t.cancel(); });
  co_await t.async_wait(kTuple);
  trace += name;
}

struct Joined {
  std::optional<Error> err;
  std::string traceAtJoin;
};

asio::awaitable<void> joinInto(const TaskGroup& g, Context ctx, const std::string& trace,
                               Joined& out) {
  auto err = co_await g.join(ctx);
  out.err = err;
  out.traceAtJoin = trace;
}

// join returns only once every task has returned, a task spawned by a task while the owner
// already waits included; an owner that ends its tasks' context gets them back promptly.
TEST(TaskGroup, JoinReturnsOnceEveryTaskHasReturned) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto tasks = root.withCancel();
  std::string trace;
  Joined joined;
  TaskGroup g;
  g.spawn(io.get_executor(), sleeper(tasks, 30ms, trace, 'a'));
  // Named, so that the closure the coroutine refers to outlives it.
  auto spawner = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 10ms);
    co_await t.async_wait(kTuple);
    g.spawn(io.get_executor(),
            sleeper(tasks, 60ms, trace, 'c'));  // spawned while join already waits
    trace += 'b';
  };
  g.spawn(io.get_executor(), spawner());
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(trace, "") << "spawn must not run the task inside the call";
  asio::co_spawn(io, joinInto(g, root, trace, joined), asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(joined.err.has_value());
  EXPECT_FALSE(*joined.err) << joined.err->message();
  EXPECT_EQ(joined.traceAtJoin, "bac");
  EXPECT_EQ(g.size(), 0u);

  // An owner's close: end the tasks' context, then join. The hour-long sleep ends at once.
  io.restart();
  Joined closed;
  g.spawn(io.get_executor(), sleeper(tasks, 1h, trace, 'd'));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tasks.cancel();
        co_await joinInto(g, root, trace, closed);
      },
      asio::detached);
  const auto t0 = Clock::now();
  io.run_for(5s);
  ASSERT_TRUE(closed.err.has_value());
  EXPECT_FALSE(*closed.err);
  EXPECT_EQ(closed.traceAtJoin, "bacd");
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A nested group's tasks count in its parent as well: the parent's join waits for them, while
// the nested group's join waits for its own alone.
TEST(TaskGroup, NestedTasksCountInTheParentToo) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  std::string trace;
  Joined parentJoined, nestedJoined;
  TaskGroup parent;
  parent.spawn(io.get_executor(), sleeper(root, scaledForEmulation(80ms), trace, 'p'));
  {
    auto nested = TaskGroup::nestedIn(parent);
    nested.spawn(io.get_executor(), sleeper(root, scaledForEmulation(20ms), trace, 'n'));
    nested.spawn(io.get_executor(), sleeper(root, scaledForEmulation(40ms), trace, 'm'));
    EXPECT_EQ(nested.size(), 2u);
    EXPECT_EQ(parent.size(), 3u);
    asio::co_spawn(io, joinInto(nested, root, trace, nestedJoined), asio::detached);
    asio::co_spawn(io, joinInto(parent, root, trace, parentJoined), asio::detached);
    io.run_for(scaledForEmulation(30ms));
    EXPECT_EQ(nested.size(), 1u);
    EXPECT_EQ(parent.size(), 2u);
  }
  // The nested group may go before its tasks and its parent; they still count.
  io.run_for(5s);
  ASSERT_TRUE(nestedJoined.err.has_value());
  EXPECT_FALSE(*nestedJoined.err);
  EXPECT_EQ(nestedJoined.traceAtJoin, "nm");
  ASSERT_TRUE(parentJoined.err.has_value());
  EXPECT_FALSE(*parentJoined.err);
  EXPECT_EQ(parentJoined.traceAtJoin, "nmp");
  EXPECT_EQ(parent.size(), 0u);
}

// A ticket is a caller working inside the owner: join and whenIdle wait for it, size() does not
// count it. The idle call comes once the last task or ticket has gone, and may free the owner
// with its group (AddressSanitizer watches this).
TEST(TaskGroup, TicketsAndTheIdleCallWaitForCallersInside) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  std::string trace;
  Joined joined;
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_unique<Owner>();
  auto* raw = owner.get();
  owner->tasks.whenIdle([&] { trace += 'i'; });
  EXPECT_EQ(trace, "i") << "nothing runs, so the call comes at once";

  auto ticket = std::make_optional(raw->tasks.enter());
  raw->tasks.spawn(io.get_executor(), sleeper(root, scaledForEmulation(20ms), trace, 't'));
  EXPECT_EQ(raw->tasks.size(), 1u);
  asio::co_spawn(io, joinInto(raw->tasks, root, trace, joined), asio::detached);
  raw->tasks.whenIdle([&, freed = std::shared_ptr<Owner>(std::move(owner))]() mutable {
    trace += 'f';
    freed.reset();
  });
  io.run_for(scaledForEmulation(60ms));
  EXPECT_EQ(trace, "it") << "the ticket still holds the group";
  EXPECT_FALSE(joined.err.has_value());
  ticket.reset();
  io.run_for(1s);
  EXPECT_EQ(trace, "itf");
  ASSERT_TRUE(joined.err.has_value());
  EXPECT_FALSE(*joined.err);
}

// A join bounded by a context gives up with that context's error and leaves the tasks running.
TEST(TaskGroup, JoinEndsWithItsContextAndLeavesTheTasksRunning) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  std::string trace;
  Joined joined;
  TaskGroup g;
  g.spawn(io.get_executor(), sleeper(root, 200ms, trace, 'a'));
  asio::co_spawn(io, joinInto(g, root.withTimeout(20ms), trace, joined), asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(joined.err.has_value());
  ASSERT_NE(joined.err->contextEnded(), nullptr);
  EXPECT_TRUE(joined.err->contextEnded()->deadline);
  EXPECT_EQ(joined.traceAtJoin, "");
  EXPECT_EQ(trace, "a");
  EXPECT_EQ(g.size(), 0u);
}

// Tasks and joiners whose frames go away with the event loop, after their group is gone, must
// touch nothing of the group (AddressSanitizer watches this).
TEST(TaskGroup, FramesDestroyedWithTheLoopOutliveTheirGroup) {
  std::string trace;
  Joined joined;
  auto io = std::make_unique<asio::io_context>();
  auto root = Context::background(io->get_executor());
  {
    TaskGroup g;
    g.spawn(io->get_executor(), sleeper(root, 1h, trace, 'a'));
    asio::co_spawn(*io, joinInto(g, root, trace, joined), asio::detached);
    io->run_for(20ms);
    EXPECT_EQ(g.size(), 1u);
  }
  io.reset();
  EXPECT_FALSE(joined.err.has_value());
  EXPECT_EQ(trace, "");
}

// An exception is a fault of the program: it must not vanish with its task.
TEST(TaskGroup, AThrowingTaskReachesTheLoopsRunner) {
  asio::io_context io;
  TaskGroup g;
  auto thrower = []() -> asio::awaitable<void> {
    throw std::runtime_error("task fault");
    co_return;
  };
  g.spawn(io.get_executor(), thrower());
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(g.size(), 0u);
}

}  // namespace
}  // namespace quorvia
