/*
 * Delivers periodic ticks from one timer, with each deadline computed from a fixed origin.
 */
#include "internal/base/ticker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvia {

Ticker::Ticker(const Context& ctx, Clock::duration period)
    : ctx_(ctx),
      period_(period),
      origin_(Clock::now()),
      next_(origin_ + period),
      timer_(ctx.executor()),
      stop_(ctx.onDone([this] { timer_.cancel(); })) {}

asio::awaitable<bool> Ticker::wait() {
  if (Clock::now() < next_ && !ctx_.done()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (ctx_.done()) co_return false;
  const auto elapsed = Clock::now() - origin_;
  // Integer division skips missed ticks: 37 ms elapsed with a 10 ms period gives 3 + 1, so the
  // next is at 40 ms.
  next_ = origin_ + (elapsed / period_ + 1) * period_;
  co_return true;
}

}  // namespace quorvia
