#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

}  // namespace quorvia::testing
