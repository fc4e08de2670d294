#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/context.hpp"

namespace quorvia {

// A ticker in the manner of a buffered channel: a tick that passes while the owner is busy is
// delivered at once, further missed ticks are dropped, and the schedule stays on the grid, so a
// slow wake-up neither pushes the later ticks back nor makes them come in a burst. The first
// tick is one period after construction.
class Ticker {
 public:
  Ticker(const Context& ctx, Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; false once the context has ended.
  asio::awaitable<bool> wait();

 private:
  Context ctx_;
  Clock::duration period_;
  Clock::time_point origin_;
  Clock::time_point next_;
  asio::steady_timer timer_;
  Subscription stop_;
};

}  // namespace quorvia
