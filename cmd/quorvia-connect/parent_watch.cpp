#include "cmd/quorvia-connect/parent_watch.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvia::connect {

ParentLookup processParent() {
  return [] { return ::getppid(); };
}

asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop,
                                  ParentLookup parent, Clock::duration tick) {
  asio::steady_timer ticker(ctx.executor());
  CancelOn cancel(ctx);
  // Ticks on a fixed grid, so a slow wake-up does not push the later ones back.
  auto next = Clock::now();
  for (;;) {
    next += tick;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(cancel.bind(asio::as_tuple(asio::use_awaitable)));
    if (ec || ctx.done()) co_return;
    // Compared in 64 bits, so an option value beyond the pid range never matches by wrap-around.
    if (static_cast<std::int64_t>(parent()) != expected) {
      stop();
      co_return;
    }
  }
}

// Not a coroutine: the lookup is a named local that the coroutine's own copy is made from.
asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop) {
  ParentLookup parent = processParent();
  return watchParent(std::move(ctx), expected, std::move(stop), std::move(parent), kParentTick);
}

}  // namespace quorvia::connect
