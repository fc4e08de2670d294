#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "internal/base/context.hpp"

namespace quorvia::testing {

struct LoopOutcome {
  bool finished = false;  // the body ran to its end within the limit
  bool drained = false;   // after it, the loop ran out of work by itself
};

// Runs body on a fresh event loop under a root context. When the body is done the root ends,
// which must end every session, stream and task the body started, so that the loop then runs
// out of work by itself. An exception from the body reaches the caller.
LoopOutcome runOnLoop(std::function<boost::asio::awaitable<void>(Context)> body,
                      std::chrono::steady_clock::duration limit);

struct TaskOutcome {
  bool finished = false;       // the task ended (with or without an exception) within the limit
  bool drained = false;        // the loop ran out of work before the limit
  std::exception_ptr failure;  // what the task threw, for the caller to rethrow after its checks
};

// Runs the task make(io) returns on a fresh event loop on the calling thread until the loop
// runs out of work or `limit` passes.
TaskOutcome runTask(
    const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& make,
    std::chrono::steady_clock::duration limit);

}  // namespace quorvia::testing
