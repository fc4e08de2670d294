/*
 * Runs one coroutine on a fresh io_context on the calling thread for at most a time limit, and
 * reports separately whether it ended and whether the loop then ran dry. The two runners differ in
 * their errors: runOnLoop lets an exception leave through run_for, runTask keeps it in the
 * outcome.
 */
#include "tests/support/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace quorvia::testing {

LoopOutcome runOnLoop(std::function<boost::asio::awaitable<void>(Context)> body,
                      std::chrono::steady_clock::duration limit) {
  boost::asio::io_context io;
  auto root = Context::background(io.get_executor());
  LoopOutcome out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await body(root);
        out.finished = true;
        root.cancel();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  // An io_context counts as stopped once its work runs out, so reaching the limit with work
  // pending leaves this false.
  out.drained = io.stopped();
  return out;
}

TaskOutcome runTask(
    const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& make,
    std::chrono::steady_clock::duration limit) {
  boost::asio::io_context io;
  TaskOutcome out;
  boost::asio::co_spawn(io, make(io), [&](std::exception_ptr e) {
    out.finished = true;
    out.failure = e;
  });
  io.run_for(limit);
  out.drained = io.stopped();
  return out;
}

}  // namespace quorvia::testing
